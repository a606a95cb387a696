// Clip bytes to something a video element can play from memory.
//
// WebKitGTK fails most plain MP4 blobs above about 2 MB, while Media Source Extensions with a
// fragmented MP4 play clips of any size; so the page fragments the file itself (mp4box) and
// feeds a MediaSource. Fragmenting costs the page tens of milliseconds per megabyte, so small
// clips, which every web view plays from a Blob, stay plain; so does a file that cannot be
// fragmented, or any clip in a web view without MSE.
import { createFile, type MP4BoxBuffer } from 'mp4box'

/** Clips from this size on go through Media Source Extensions. */
export const MSE_MIN_BYTES = 1_000_000

export interface ClipSource {
  url: string
  kind: 'mse' | 'blob'
  release(): void
}

interface Fragments {
  mime: string
  init: ArrayBuffer
  segments: ArrayBuffer[]
}

/** The file's video track as an initialisation segment and media segments, or null. */
export function fragmentMp4(bytes: ArrayBuffer): Fragments | null {
  let result: Fragments | null = null
  let failed = false
  const file = createFile()
  const segments: ArrayBuffer[] = []
  file.onError = () => {
    failed = true
  }
  file.onReady = (info) => {
    const track = info.videoTracks?.[0] ?? info.tracks.find((t) => t.video)
    if (!track) return
    if (info.isFragmented) return
    file.onSegment = (_id: number, _user: unknown, buffer: ArrayBuffer) => {
      segments.push(buffer)
    }
    file.setSegmentOptions(track.id, null, { nbSamples: 100 })
    const init = file.initializeSegmentation()
    result = { mime: `video/mp4; codecs="${track.codec}"`, init: init.buffer, segments }
    file.start()
  }
  try {
    // The reply's buffer is ours alone: mark it in place rather than copy megabytes.
    const buffer = bytes as MP4BoxBuffer
    buffer.fileStart = 0
    file.appendBuffer(buffer, true)
    file.flush()
  } catch {
    return null
  }
  if (failed || !result || segments.length === 0) return null
  return result
}

function blobSource(bytes: ArrayBuffer): ClipSource {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }))
  return { url, kind: 'blob', release: () => URL.revokeObjectURL(url) }
}

function appendAll(sb: SourceBuffer, parts: ArrayBuffer[]): Promise<void> {
  return new Promise((resolve, reject) => {
    let i = 0
    const next = () => {
      if (i >= parts.length) {
        sb.removeEventListener('updateend', next)
        resolve()
        return
      }
      try {
        sb.appendBuffer(parts[i++]!)
      } catch (e) {
        sb.removeEventListener('updateend', next)
        reject(e)
      }
    }
    sb.addEventListener('updateend', next)
    sb.addEventListener('error', () => reject(new Error('source buffer error')), { once: true })
    next()
  })
}

function mseSource(f: Fragments): ClipSource {
  const ms = new MediaSource()
  const url = URL.createObjectURL(ms)
  let released = false
  ms.addEventListener(
    'sourceopen',
    () => {
      if (released) return
      try {
        const sb = ms.addSourceBuffer(f.mime)
        appendAll(sb, [f.init, ...f.segments])
          .then(() => {
            if (!released && ms.readyState === 'open') ms.endOfStream()
          })
          .catch((e) => {
            if (!released && ms.readyState === 'open') ms.endOfStream('decode')
            console.warn('feed clip failed:', e)
          })
      } catch (e) {
        console.warn('feed clip failed:', e)
        if (ms.readyState === 'open') ms.endOfStream('decode')
      }
    },
    { once: true },
  )
  return {
    url,
    kind: 'mse',
    release: () => {
      released = true
      URL.revokeObjectURL(url)
    },
  }
}

export type SourceMode = 'auto' | 'mse' | 'blob'

export function makeClipSource(bytes: ArrayBuffer, mode: SourceMode = 'auto'): ClipSource {
  const wantMse = mode === 'mse' || (mode === 'auto' && bytes.byteLength >= MSE_MIN_BYTES)
  if (wantMse && typeof MediaSource !== 'undefined') {
    const f = fragmentMp4(bytes)
    if (f && MediaSource.isTypeSupported(f.mime)) return mseSource(f)
  }
  return blobSource(bytes)
}

/**
 * Where a pass of the clip begins: a fragmented clip may start a little after 0, and seeking
 * before its first frame would stall.
 */
export function startOf(el: HTMLVideoElement): number {
  return el.buffered.length > 0 && el.buffered.start(0) < 1 ? el.buffered.start(0) : 0
}
