import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DEFAULT_TRANSPARENCY } from '../../../src/composables/settings'
import { createGlKeyer, type KeySettings } from '../../../src/stage/glKeyer'
import { fakeGl } from './fakeGl'

/** A 2D context whose picture is the given RGBA pixels (80 wide). */
function fake2d(pixels: () => Uint8ClampedArray) {
  return {
    drawImage: vi.fn(),
    getImageData: vi.fn(() => ({ data: pixels() })),
  }
}

function picture(h: number, rgba: [number, number, number, number]): Uint8ClampedArray {
  const data = new Uint8ClampedArray(80 * h * 4)
  for (let i = 0; i < data.length; i += 4) data.set(rgba, i)
  return data
}

function video(props: Partial<Record<'readyState' | 'videoWidth' | 'videoHeight', number>> = {}): HTMLVideoElement {
  const el = document.createElement('video')
  for (const [k, v] of Object.entries({ readyState: 4, videoWidth: 400, videoHeight: 200, ...props }))
    Object.defineProperty(el, k, { value: v })
  return el
}

function canvas(w = 260, h = 200): HTMLCanvasElement {
  const c = document.createElement('canvas')
  Object.defineProperty(c, 'clientWidth', { value: w })
  Object.defineProperty(c, 'clientHeight', { value: h })
  return c
}

const key = (patch: Partial<KeySettings> = {}): KeySettings => ({ ...DEFAULT_TRANSPARENCY, ...patch })

let webgl: ReturnType<typeof fakeGl> | null
let twoD: ReturnType<typeof fake2d> | null
let contextAsks: unknown[][]

beforeEach(() => {
  webgl = fakeGl()
  twoD = null
  contextAsks = []
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (type: string, attrs?: unknown) {
    contextAsks.push([type, attrs])
    return (type === 'webgl' ? webgl?.gl : twoD) as never
  } as never)
})
afterEach(() => vi.restoreAllMocks())

describe('GL keyer set-up', () => {
  it('builds the program, the quad, the texture and a transparent clear colour', () => {
    const report = vi.fn()
    const c = canvas()
    createGlKeyer(c, report)
    const gl = webgl!
    expect(report).not.toHaveBeenCalled()
    expect(contextAsks).toEqual([['webgl', { alpha: true, antialias: false }]])
    expect(gl.named('useProgram')).toEqual([['program']])
    expect(gl.named('bufferData')[0]![1]).toEqual(new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]))
    expect(gl.named('vertexAttribPointer')).toEqual([[0, 2, 'FLOAT', false, 0, 0]])
    expect(gl.uniforms()).toEqual({ u_tex: 0 })
    expect(gl.named('texParameteri')).toEqual([
      ['TEXTURE_2D', 'TEXTURE_WRAP_S', 'CLAMP_TO_EDGE'],
      ['TEXTURE_2D', 'TEXTURE_WRAP_T', 'CLAMP_TO_EDGE'],
      ['TEXTURE_2D', 'TEXTURE_MIN_FILTER', 'LINEAR'],
      ['TEXTURE_2D', 'TEXTURE_MAG_FILTER', 'LINEAR'],
    ])
    expect(gl.named('clearColor')).toEqual([[0, 0, 0, 0]])
    expect([c.width, c.height]).toEqual([260, 200])
    expect(gl.named('viewport')).toEqual([[0, 0, 260, 200]])
  })

  it('reports each failure and then draws nothing', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const cases: { name: string; gl: ReturnType<typeof fakeGl> | null; reported: string[]; logged: string[] }[] = [
      { name: 'no context', gl: null, reported: ['WebGL not available'], logged: [] },
      { name: 'no link', gl: fakeGl({ links: false }), reported: ['program link failed: bad link'], logged: [] },
      { name: 'no compile', gl: fakeGl({ compiles: false }), reported: [], logged: ['shader compile failed: bad shader'] },
    ]
    for (const c of cases) {
      webgl = c.gl
      error.mockClear()
      const reported: string[] = []
      const keyer = createGlKeyer(canvas(), (e) => reported.push(e))
      expect(reported, c.name).toEqual(c.reported)
      expect(error.mock.calls.map((a) => a[0]), c.name).toEqual(c.logged)
      expect(keyer.draw(video(), key()), c.name).toBe('skipped')
      expect(c.gl?.named('drawArrays') ?? [], c.name).toEqual([])
    }
  })
})

describe('GL keyer draw', () => {
  it('waits for the frame, then draws it fitted with the key from one settings record', () => {
    const keyer = createGlKeyer(canvas(), () => {})
    const gl = webgl!
    expect(keyer.draw(video({ readyState: 1 }), key())).toBe('not-ready')
    expect(gl.named('texImage2D')).toEqual([])
    const el = video()
    const settings = key({ autoKey: false, keyColor: '00ff00', tolerance: 0.2, softness: 0.05, centerGuard: 0.5, enabled: false })
    expect(keyer.draw(el, settings)).toBe('drawn')
    expect(gl.named('texImage2D')).toEqual([['TEXTURE_2D', 0, 'RGBA', 'RGBA', 'UNSIGNED_BYTE', el]])
    expect(gl.uniforms()).toEqual({
      u_tex: 0,
      u_scale: [1, 1.3 / 2],
      u_bg00: [0, 1, 0],
      u_bg10: [0, 1, 0],
      u_bg01: [0, 1, 0],
      u_bg11: [0, 1, 0],
      u_tol: 0.2,
      u_soft: 0.05,
      u_guard: 0.5,
      u_keyOn: 0,
    })
    expect(gl.named('drawArrays')).toEqual([['TRIANGLE_STRIP', 0, 4]])
    // The defaults are the settings' own.
    keyer.draw(el, key())
    expect(gl.uniforms()).toMatchObject({ u_bg00: [1, 1, 1], u_tol: 0.07, u_soft: 0.145, u_guard: 0.25, u_keyOn: 1 })
  })

  it('leaves the canvas clear when the frame cannot be uploaded', () => {
    webgl = fakeGl({ uploadFails: true })
    const keyer = createGlKeyer(canvas(), () => {})
    expect(keyer.draw(video(), key())).toBe('skipped')
    expect(webgl.named('clear')).toEqual([['COLOR_BUFFER_BIT']])
    expect(webgl.named('drawArrays')).toEqual([])
  })

  it('sends each uniform again only when its value changed', () => {
    const keyer = createGlKeyer(canvas(), () => {})
    const gl = webgl!
    const sends = () => gl.calls.filter((c) => c[0].startsWith('uniform') && c[1] !== 'u_tex').map((c) => c[1])
    const el = video()
    keyer.draw(el, key())
    expect(sends()).toHaveLength(9)
    keyer.draw(el, key())
    expect(sends()).toHaveLength(9)
    keyer.draw(el, key({ tolerance: 0.1 }))
    expect(sends().slice(9)).toEqual(['u_tol'])
    keyer.draw(el, key({ tolerance: 0.1, autoKey: false, keyColor: '#00ff00' }))
    expect(sends().slice(10)).toEqual(['u_bg00', 'u_bg10', 'u_bg01', 'u_bg11'])
    expect(gl.uniforms()).toMatchObject({ u_tol: 0.1, u_bg11: [0, 1, 0] })
    expect(gl.named('drawArrays')).toHaveLength(4)
  })

  it('resizes the buffer only when the canvas size changed', () => {
    const c = canvas(130, 100)
    const keyer = createGlKeyer(c, () => {})
    keyer.draw(video(), key())
    keyer.draw(video(), key())
    expect(webgl!.named('viewport')).toEqual([[0, 0, 130, 100]])
  })
})

describe('GL keyer corners', () => {
  it('keys against the sampled corners while autoKey is on', () => {
    const h = 40
    twoD = fake2d(() => picture(h, [0, 255, 0, 255]))
    const keyer = createGlKeyer(canvas(), () => {})
    keyer.sampleCorners(video())
    expect(twoD.drawImage.mock.calls[0]!.slice(1)).toEqual([0, 0, 80, h])
    expect(keyer.corners).toEqual([
      [0, 1, 0],
      [0, 1, 0],
      [0, 1, 0],
      [0, 1, 0],
    ])
    keyer.draw(video(), key())
    expect(webgl!.uniforms()).toMatchObject({ u_bg00: [0, 1, 0], u_bg11: [0, 1, 0] })
  })

  it('samples an empty picture again at the next draw, and nothing without a frame size', () => {
    let shown = picture(40, [0, 0, 0, 0])
    twoD = fake2d(() => shown)
    const keyer = createGlKeyer(canvas(), () => {})
    const el = video()
    keyer.sampleCorners(el)
    expect(keyer.corners[0]).toEqual([1, 1, 1])
    shown = picture(40, [255, 0, 0, 255])
    keyer.draw(el, key({ autoKey: false }))
    expect(keyer.corners[0]).toEqual([1, 1, 1])
    keyer.draw(el, key())
    expect(keyer.corners[0]).toEqual([1, 0, 0])
    keyer.draw(el, key())
    expect(twoD.getImageData).toHaveBeenCalledTimes(2)
    keyer.sampleCorners(video({ videoWidth: 0 }))
    expect(twoD.getImageData).toHaveBeenCalledTimes(2)
  })

  it('keeps the colours when reading the picture fails', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    twoD = fake2d(() => {
      throw new Error('insecure')
    })
    const keyer = createGlKeyer(canvas(), () => {})
    keyer.sampleCorners(video())
    expect(keyer.corners[0]).toEqual([1, 1, 1])
    expect(warn.mock.calls[0]![0]).toBe('sample key failed:')
  })
})

describe('GL keyer context', () => {
  it('asks for a lost context back, makes everything again when it returns and asks for a redraw', () => {
    const restored = vi.fn()
    const c = canvas()
    const keyer = createGlKeyer(c, () => {}, restored)
    const gl = webgl!
    const lost = new Event('webglcontextlost', { cancelable: true })
    c.dispatchEvent(lost)
    expect(lost.defaultPrevented).toBe(true)
    expect(keyer.draw(video(), key())).toBe('skipped')
    expect(restored).not.toHaveBeenCalled()
    c.dispatchEvent(new Event('webglcontextrestored'))
    expect(gl.named('createProgram')).toHaveLength(2)
    expect(gl.named('createTexture')).toHaveLength(2)
    expect(gl.named('viewport')).toEqual([
      [0, 0, 260, 200],
      [0, 0, 260, 200],
    ])
    expect(restored).toHaveBeenCalledTimes(1)
    expect(keyer.draw(video(), key())).toBe('drawn')
  })

  it('gives the restored program every uniform again, though none changed since the loss', () => {
    const c = canvas()
    const keyer = createGlKeyer(c, () => {})
    const gl = webgl!
    const el = video()
    expect(keyer.draw(el, key())).toBe('drawn')
    c.dispatchEvent(new Event('webglcontextlost', { cancelable: true }))
    c.dispatchEvent(new Event('webglcontextrestored'))
    const restoredAt = gl.calls.length
    expect(keyer.draw(el, key())).toBe('drawn')
    const sentAfter = gl.calls
      .slice(restoredAt)
      .filter((call) => call[0].startsWith('uniform'))
      .map((call) => call[1])
    expect(sentAfter.sort()).toEqual(
      ['u_scale', 'u_bg00', 'u_bg10', 'u_bg01', 'u_bg11', 'u_tol', 'u_soft', 'u_guard', 'u_keyOn'].sort(),
    )
  })

  it('releases every object it made, and then follows the context no more', () => {
    const restored = vi.fn()
    const c = canvas()
    const keyer = createGlKeyer(c, () => {}, restored)
    const gl = webgl!
    keyer.dispose()
    expect(gl.named('deleteTexture')).toEqual([['texture']])
    expect(gl.named('deleteBuffer')).toEqual([['buffer']])
    expect(gl.named('deleteProgram')).toEqual([['program']])
    expect(gl.named('deleteShader').sort()).toEqual([['shader1'], ['shader2']])
    expect(keyer.draw(video(), key())).toBe('skipped')
    const lost = new Event('webglcontextlost', { cancelable: true })
    c.dispatchEvent(lost)
    c.dispatchEvent(new Event('webglcontextrestored'))
    expect(lost.defaultPrevented).toBe(false)
    expect(gl.named('createProgram')).toHaveLength(1)
    expect(restored).not.toHaveBeenCalled()
  })
})
