// The chroma key: shaders, the fixed key colour, the fit and the corner sampling.

export type Rgb = [number, number, number]

export const VERTEX_SHADER = `
attribute vec2 a_pos;
uniform vec2 u_scale;
varying vec2 v_uv;
void main() {
  gl_Position = vec4(a_pos.x * u_scale.x, a_pos.y * u_scale.y, 0.0, 1.0);
  v_uv = vec2(a_pos.x * 0.5 + 0.5, 1.0 - (a_pos.y * 0.5 + 0.5));
}
`

// The output is premultiplied: WebKit composites a non-premultiplied canvas wrongly on a
// transparent window, so the context keeps its default premultipliedAlpha and we match it.
export const FRAGMENT_SHADER = `
precision mediump float;
varying vec2 v_uv;
uniform sampler2D u_tex;
uniform vec3 u_bg00;
uniform vec3 u_bg10;
uniform vec3 u_bg01;
uniform vec3 u_bg11;
uniform float u_tol;
uniform float u_soft;
uniform float u_guard;
uniform float u_keyOn;

float luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

void main() {
  vec3 c = texture2D(u_tex, v_uv).rgb;
  if (u_keyOn < 0.5) {
    gl_FragColor = vec4(c, 1.0);
    return;
  }
  float u = v_uv.x;
  float v = v_uv.y;
  vec3 bg = mix(mix(u_bg00, u_bg10, u), mix(u_bg01, u_bg11, u), v);
  // luma and chroma are linear, so the distance of the two is the size of one difference's.
  vec3 diff = c - bg;
  float dl = luma(diff);
  vec2 dc = vec2(diff.b - dl, diff.r - dl);
  float d = sqrt(dot(dc, dc) + 0.81 * dl * dl);
  float edge = 2.0 * min(min(u, 1.0 - u), min(v, 1.0 - v));
  float tol = u_tol * (1.0 - u_guard * edge);
  float alpha = smoothstep(tol, tol + u_soft + 0.0001, d);
  if (alpha <= 0.0) discard;
  vec3 color = alpha > 0.02 ? clamp((c - bg * (1.0 - alpha)) / alpha, 0.0, 1.0) : c;
  gl_FragColor = vec4(color * alpha, alpha);
}
`

const WHITE: Rgb = [1, 1, 1]

/** "#rrggbb" or "rrggbb" (any case, blanks around ignored); anything else is white. */
export function parseKeyColor(text: string): Rgb {
  const m = /^#?([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(String(text ?? '').trim())
  if (!m) return [...WHITE]
  return [parseInt(m[1]!, 16) / 255, parseInt(m[2]!, 16) / 255, parseInt(m[3]!, 16) / 255]
}

/** "contain": the quad's scale for a frame of videoW x videoH in a buffer of bufW x bufH. */
export function fitScale(videoW: number, videoH: number, bufW: number, bufH: number): [number, number] {
  const a = videoW / videoH
  const c = bufW / bufH
  if (!Number.isFinite(a) || !(a > 0)) return [1, 1]
  return a > c ? [1, c / a] : [a / c, 1]
}

/** Drawing-buffer size for a canvas shown at cssW x cssH CSS pixels. */
export function bufferSize(cssW: number, cssH: number, ratio: number | undefined): [number, number] {
  const r = ratio || 1
  return [Math.max(1, Math.round(cssW * r)), Math.max(1, Math.round(cssH * r))]
}

export const SAMPLE_WIDTH = 80

export function sampleHeight(videoW: number, videoH: number): number {
  return Math.max(1, Math.round((SAMPLE_WIDTH * videoH) / videoW))
}

/**
 * The background at the four corners of an RGBA image (top left, top right, bottom left, bottom
 * right): per channel the median of a 5 x 5 block one pixel in from each corner.
 */
export function cornerColors(data: ArrayLike<number>, w: number, h: number): [Rgb, Rgb, Rgb, Rgb] {
  const starts: [number, number][] = [
    [1, 1],
    [w - 2, 1],
    [1, h - 2],
    [w - 2, h - 2],
  ]
  const out = starts.map(([sx, sy]) => {
    const stepX = sx === 1 ? 1 : -1
    const stepY = sy === 1 ? 1 : -1
    const channels: number[][] = [[], [], []]
    for (let j = 0; j < 5; j++) {
      for (let i = 0; i < 5; i++) {
        const x = Math.min(w - 1, Math.max(0, sx + i * stepX))
        const y = Math.min(h - 1, Math.max(0, sy + j * stepY))
        const at = (y * w + x) * 4
        for (let ch = 0; ch < 3; ch++) channels[ch]!.push(data[at + ch]!)
      }
    }
    return channels.map((values) => values.sort((a, b) => a - b)[12]! / 255) as Rgb
  })
  return out as [Rgb, Rgb, Rgb, Rgb]
}
