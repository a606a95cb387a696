import { describe, expect, it } from 'vitest'
import { bufferSize, cornerColors, fitScale, parseKeyColor, sampleHeight } from '../../../src/stage/keying'

describe('parseKeyColor', () => {
  it('reads six hex digits with or without the hash, else white', () => {
    const cases: [string, number[]][] = [
      ['#00ff00', [0, 1, 0]],
      ['00FF00', [0, 1, 0]],
      ['  #336699 ', [0x33 / 255, 0x66 / 255, 0x99 / 255]],
      ['#fff', [1, 1, 1]],
      ['#12345g', [1, 1, 1]],
      ['', [1, 1, 1]],
      ['##00ff00', [1, 1, 1]],
    ]
    for (const [text, want] of cases) expect(parseKeyColor(text), text).toEqual(want)
  })
})

describe('fitScale', () => {
  it('contains the frame: full width for wider clips, full height for narrower', () => {
    expect(fitScale(400, 200, 260, 200)).toEqual([1, 1.3 / 2])
    expect(fitScale(100, 200, 260, 200)).toEqual([0.5 / 1.3, 1])
    expect(fitScale(260, 200, 260, 200)).toEqual([1, 1])
    expect(fitScale(0, 0, 260, 200)).toEqual([1, 1])
    expect(fitScale(0, 100, 260, 200)).toEqual([1, 1])
  })
})

describe('bufferSize', () => {
  it('scales by the pixel ratio and never goes below one pixel', () => {
    expect(bufferSize(260, 200, 1)).toEqual([260, 200])
    expect(bufferSize(260, 200, 1.5)).toEqual([390, 300])
    expect(bufferSize(260, 200, undefined)).toEqual([260, 200])
    expect(bufferSize(0, 0, 2)).toEqual([1, 1])
  })
})

describe('cornerColors', () => {
  it('takes the median of a 5 x 5 block one pixel in from each corner', () => {
    const w = 80
    const h = sampleHeight(260, 200)
    expect(h).toBe(62)
    const data = new Uint8ClampedArray(w * h * 4)
    const put = (x: number, y: number, rgb: number[]) => data.set([...rgb, 255], (y * w + x) * 4)
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) put(x, y, x < 40 ? (y < 31 ? [255, 0, 0] : [0, 0, 255]) : y < 31 ? [0, 255, 0] : [10, 20, 30])
    // Noise inside the top-left block (12 of 25 pixels) and on its outer edge does not move the median.
    for (let i = 0; i < 12; i++) put(1 + (i % 5), 1 + Math.floor(i / 5), [0, 0, 0])
    for (let x = 0; x < 10; x++) put(x, 0, [9, 9, 9])
    const c = cornerColors(data, w, h)
    expect(c[0]).toEqual([1, 0, 0])
    expect(c[1]).toEqual([0, 1, 0])
    expect(c[2]).toEqual([0, 0, 1])
    expect(c[3]).toEqual([10 / 255, 20 / 255, 30 / 255])
  })
})
