import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { MSE_MIN_BYTES, fragmentMp4, makeClipSource } from '../../../src/stage/clipSource'

let dir: string
let plain: ArrayBuffer

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'velk-clip-'))
  const out = join(dir, 'clip.mp4')
  execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=160x120:r=25:d=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', out,
  ])
  const b = readFileSync(out)
  plain = b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength) as ArrayBuffer
})
afterAll(() => rmSync(dir, { recursive: true, force: true }))
afterEach(() => vi.unstubAllGlobals())

/** The four-letter types of the top-level boxes. */
function boxes(buf: ArrayBuffer): string[] {
  const view = new DataView(buf)
  const out: string[] = []
  for (let at = 0; at + 8 <= buf.byteLength; ) {
    const size = view.getUint32(at)
    out.push(String.fromCharCode(...new Uint8Array(buf, at + 4, 4)))
    if (size < 8) break
    at += size
  }
  return out
}

describe('fragmentMp4', () => {
  it('turns a plain MP4 into an init segment and movie fragments of its video track', () => {
    expect(boxes(plain)).toContain('mdat')
    const f = fragmentMp4(plain.slice(0))
    expect(f).not.toBeNull()
    expect(f!.mime).toMatch(/^video\/mp4; codecs="avc1\.[0-9a-f]{6}"$/)
    expect(boxes(f!.init)).toEqual(['ftyp', 'moov'])
    const parts = f!.segments.flatMap(boxes)
    expect(parts.filter((b) => b === 'moof').length).toBeGreaterThan(0)
    expect(parts.filter((b) => b === 'moof').length).toBe(parts.filter((b) => b === 'mdat').length)
  })

  it('gives null for bytes that are no MP4', () => {
    expect(fragmentMp4(new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9]).buffer)).toBeNull()
  })
})

/** The plain clip grown to exactly `size` bytes by a trailing 'free' box: still an MP4 that fragments. */
function paddedClip(size: number): ArrayBuffer {
  const pad = size - plain.byteLength
  expect(pad).toBeGreaterThanOrEqual(8)
  const out = new Uint8Array(size)
  out.set(new Uint8Array(plain))
  new DataView(out.buffer).setUint32(plain.byteLength, pad)
  out.set([...'free'].map((c) => c.charCodeAt(0)), plain.byteLength + 4)
  return out.buffer
}

describe('makeClipSource', () => {
  it('plays small clips from a Blob and large ones through a MediaSource', () => {
    class FakeMediaSource extends EventTarget {
      static isTypeSupported = () => true
    }
    vi.stubGlobal('MediaSource', FakeMediaSource)
    const created: unknown[] = []
    vi.spyOn(URL, 'createObjectURL').mockImplementation((o) => (created.push(o), `blob:${created.length}`))
    expect(plain.byteLength).toBeLessThan(MSE_MIN_BYTES)
    expect(makeClipSource(plain.slice(0)).kind).toBe('blob')
    expect(created[0]).toBeInstanceOf(Blob)
    expect((created[0] as Blob).type).toBe('video/mp4')
    expect(makeClipSource(plain.slice(0), 'mse').kind).toBe('mse')
    expect(created[1]).toBeInstanceOf(FakeMediaSource)
    // Real clips at the size line and above it; blobs of about 2 MB already fail in WebKitGTK.
    const sized: [number, 'blob' | 'mse'][] = [
      [MSE_MIN_BYTES - 1, 'blob'],
      [MSE_MIN_BYTES, 'mse'],
      [2_000_000, 'mse'],
    ]
    for (const [size, kind] of sized) {
      const clip = paddedClip(size)
      expect(boxes(clip)).toEqual([...boxes(plain), 'free'])
      const before = created.length
      expect(makeClipSource(clip).kind, `${size} bytes`).toBe(kind)
      expect(created[before], `${size} bytes`).toBeInstanceOf(kind === 'mse' ? FakeMediaSource : Blob)
    }
    // Bytes of that size that are no MP4 cannot be fragmented and stay a Blob.
    expect(makeClipSource(new Uint8Array(MSE_MIN_BYTES).buffer).kind).toBe('blob')
    vi.unstubAllGlobals()
    vi.stubGlobal('MediaSource', undefined)
    expect(makeClipSource(plain.slice(0), 'mse').kind).toBe('blob')
  })
})
