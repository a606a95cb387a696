// The chroma key on a WebGL canvas: the context and its objects, one draw of a video frame
// through the key, and the corner colours that the automatic key follows.
import type { TransparencySettings } from '../composables/settings'
import type { DrawOutcome } from './frameClock'
import {
  FRAGMENT_SHADER,
  SAMPLE_WIDTH,
  VERTEX_SHADER,
  bufferSize,
  cornerColors,
  fitScale,
  parseKeyColor,
  sampleHeight,
  type Rgb,
} from './keying'

/** The key's part of the transparency settings, read again on every draw. */
export type KeySettings = Pick<TransparencySettings, 'enabled' | 'autoKey' | 'keyColor' | 'tolerance' | 'softness' | 'centerGuard'>

export type Corners = [Rgb, Rgb, Rgb, Rgb]

export interface GlKeyer {
  /** Draws the element's current frame through the key. */
  draw(el: HTMLVideoElement, key: KeySettings): DrawOutcome
  /** Leaves the canvas transparent. */
  clear(): void
  /** Takes the background colours from the element's current frame. */
  sampleCorners(el: HTMLVideoElement): void
  /** The sampled background: top left, top right, bottom left, bottom right. */
  readonly corners: Corners
  /** Releases the GL objects and stops following the context. */
  dispose(): void
}

/** Everything made on the context, to release at the end. */
interface GlObjects {
  shaders: WebGLShader[]
  program: WebGLProgram | null
  buffer: WebGLBuffer | null
  texture: WebGLTexture | null
}
const nothingMade = (): GlObjects => ({ shaders: [], program: null, buffer: null, texture: null })

const UNIFORMS = ['u_scale', 'u_tex', 'u_bg00', 'u_bg10', 'u_bg01', 'u_bg11', 'u_tol', 'u_soft', 'u_guard', 'u_keyOn'] as const
type UniformName = (typeof UNIFORMS)[number]

/**
 * Sets up the key on the canvas; `report` gets the failures that the stage passes on, and
 * `restored` is called when a lost context is back and set up again, so the frame can be redrawn.
 */
export function createGlKeyer(
  canvas: HTMLCanvasElement,
  report: (error: string) => void,
  restored: () => void = () => {},
): GlKeyer {
  let corners: Corners = [
    [1, 1, 1],
    [1, 1, 1],
    [1, 1, 1],
    [1, 1, 1],
  ]
  let sampleCanvas: HTMLCanvasElement | null = null
  /** The element whose corners could not be read yet, or null. */
  let sampleAgain: HTMLVideoElement | null = null

  // No antialiasing: the only shape is one quad along the pixel grid, and a multisampled buffer
  // of the window's size cost a resolve on every frame.
  const gl = canvas.getContext('webgl', { alpha: true, antialias: false }) as WebGLRenderingContext | null
  let program: WebGLProgram | null = null
  let made = nothingMade()
  const loc = {} as Record<UniformName, WebGLUniformLocation | null>
  if (gl) program = setUp(gl)
  else report('WebGL not available')

  // A lost context (driver reset, too many contexts, the GPU process gone) takes every object
  // with it. Asking to have it back and then making everything again keeps the pet visible.
  function onContextLost(e: Event): void {
    e.preventDefault()
    program = null
  }
  function onContextRestored(): void {
    if (!gl) return
    made = nothingMade()
    // The new program's uniforms start at zero, whatever was sent to the lost one.
    sent.clear()
    program = setUp(gl, true)
    restored()
  }
  if (gl) {
    canvas.addEventListener('webglcontextlost', onContextLost)
    canvas.addEventListener('webglcontextrestored', onContextRestored)
  }

  function setUp(gl: WebGLRenderingContext, again = false): WebGLProgram | null {
    const compile = (type: number, source: string): WebGLShader | null => {
      const shader = gl.createShader(type)!
      made.shaders.push(shader)
      gl.shaderSource(shader, source)
      gl.compileShader(shader)
      if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
        console.error('shader compile failed: ' + (gl.getShaderInfoLog(shader) ?? ''))
        return null
      }
      return shader
    }
    const vs = compile(gl.VERTEX_SHADER, VERTEX_SHADER)
    const fs = vs && compile(gl.FRAGMENT_SHADER, FRAGMENT_SHADER)
    if (!vs || !fs) return null
    const p = gl.createProgram()!
    made.program = p
    gl.attachShader(p, vs)
    gl.attachShader(p, fs)
    gl.linkProgram(p)
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) {
      report('program link failed: ' + (gl.getProgramInfoLog(p) ?? ''))
      return null
    }
    gl.useProgram(p)
    const buffer = gl.createBuffer()
    made.buffer = buffer
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer)
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW)
    const aPos = gl.getAttribLocation(p, 'a_pos')
    gl.enableVertexAttribArray(aPos)
    gl.vertexAttribPointer(aPos, 2, gl.FLOAT, false, 0, 0)
    for (const name of UNIFORMS) loc[name] = gl.getUniformLocation(p, name)
    gl.uniform1i(loc.u_tex, 0)
    const tex = gl.createTexture()
    made.texture = tex
    gl.activeTexture(gl.TEXTURE0)
    gl.bindTexture(gl.TEXTURE_2D, tex)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR)
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR)
    gl.clearColor(0, 0, 0, 0)
    sizeCanvas(gl, again)
    return p
  }

  /** `force`: set the viewport even when the size stayed (a restored context starts afresh). */
  function sizeCanvas(gl: WebGLRenderingContext, force = false): void {
    const [w, h] = bufferSize(canvas.clientWidth, canvas.clientHeight, window.devicePixelRatio)
    if (force || canvas.width !== w || canvas.height !== h) {
      canvas.width = w
      canvas.height = h
      gl.viewport(0, 0, w, h)
    }
  }

  function sampleCorners(el: HTMLVideoElement): void {
    sampleAgain = null
    if (!el.videoWidth) return
    sampleCanvas ??= document.createElement('canvas')
    const h = sampleHeight(el.videoWidth, el.videoHeight)
    sampleCanvas.width = SAMPLE_WIDTH
    sampleCanvas.height = h
    const ctx = sampleCanvas.getContext('2d', { willReadFrequently: true })
    if (!ctx) return
    try {
      ctx.drawImage(el, 0, 0, SAMPLE_WIDTH, h)
      const data = ctx.getImageData(0, 0, SAMPLE_WIDTH, h).data
      // Chromium (and at times WebKit) can hand out an empty picture at canplay although the
      // element holds its frame; keying against that would keep the real background. Try again
      // at the next drawn frame.
      if (data[3] === 0 && data[data.length - 1] === 0) {
        sampleAgain = el
        return
      }
      sampleAgain = null
      corners = cornerColors(data, SAMPLE_WIDTH, h)
    } catch (e) {
      console.warn('sample key failed:', e)
    }
  }

  /** The values the program holds: a uniform keeps its value, so only a change is sent. */
  const sent = new Map<UniformName, readonly number[]>()
  function uniform(name: UniformName, value: readonly number[]): void {
    const last = sent.get(name)
    if (last && last.length === value.length && last.every((x, i) => x === value[i])) return
    sent.set(name, [...value])
    const at = loc[name]
    if (value.length === 1) gl!.uniform1f(at, value[0]!)
    else if (value.length === 2) gl!.uniform2f(at, value[0]!, value[1]!)
    else gl!.uniform3fv(at, value as number[])
  }

  function draw(el: HTMLVideoElement, key: KeySettings): DrawOutcome {
    if (!gl || !program) return 'skipped'
    if (el.readyState < 2) return 'not-ready'
    if (sampleAgain === el && key.autoKey) sampleCorners(el)
    sizeCanvas(gl)
    gl.clear(gl.COLOR_BUFFER_BIT)
    try {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, el)
    } catch {
      return 'skipped'
    }
    const [sx, sy] = fitScale(el.videoWidth, el.videoHeight, canvas.width, canvas.height)
    uniform('u_scale', [sx, sy])
    const bg = key.autoKey ? corners : (corners.map(() => parseKeyColor(key.keyColor)) as Corners)
    uniform('u_bg00', bg[0])
    uniform('u_bg10', bg[1])
    uniform('u_bg01', bg[2])
    uniform('u_bg11', bg[3])
    uniform('u_tol', [key.tolerance])
    uniform('u_soft', [key.softness])
    uniform('u_guard', [key.centerGuard])
    uniform('u_keyOn', [key.enabled ? 1 : 0])
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4)
    return 'drawn'
  }

  return {
    draw,
    clear() {
      gl?.clear(gl.COLOR_BUFFER_BIT)
    },
    sampleCorners,
    get corners() {
      return corners
    },
    dispose() {
      program = null
      canvas.removeEventListener('webglcontextlost', onContextLost)
      canvas.removeEventListener('webglcontextrestored', onContextRestored)
      if (!gl) return
      if (made.texture) gl.deleteTexture(made.texture)
      if (made.buffer) gl.deleteBuffer(made.buffer)
      if (made.program) gl.deleteProgram(made.program)
      for (const shader of made.shaders) gl.deleteShader(shader)
      made = nothingMade()
    },
  }
}
