// The same-key page: the bare page's clip drawn through the stage's own key (its shaders, its
// per-frame uniforms and its corner sampling) on the stage's own frame clock, and nothing else of
// the program; the draws are counted in the title as the bare page counts its own. The canvas
// fills the window and the video element stays in the page as the stage keeps its own.
import { DEFAULT_TRANSPARENCY } from '../../src/composables/settings'
import { startOf } from '../../src/stage/clipSource'
import { createFrameClock } from '../../src/stage/frameClock'
import { createGlKeyer } from '../../src/stage/glKeyer'

document.documentElement.style.cssText = 'height: 100%; background: transparent'
document.body.style.cssText = 'margin: 0; height: 100%; background: transparent; overflow: hidden'
const canvas = document.createElement('canvas')
canvas.style.cssText = 'display: block; width: 100%; height: 100%'
const video = document.createElement('video')
video.muted = true
video.playsInline = true
video.style.cssText = 'display: none'
document.body.append(canvas, video)
const keyer = createGlKeyer(canvas, (error) => (document.title = error))
let showing = false
let draws = 0
const clock = createFrameClock({
  front: () => video,
  showing: () => showing,
  draw: () => {
    const outcome = keyer.draw(video, DEFAULT_TRANSPARENCY)
    if (outcome === 'drawn') draws += 1
    return outcome
  },
})

setInterval(() => {
  const q = video.getVideoPlaybackQuality()
  document.title = `draws ${draws} decoded ${q.totalVideoFrames} t ${video.currentTime.toFixed(2)}`
}, 1000)

const clip = new URLSearchParams(location.search).get('clip')
if (clip) {
  video.addEventListener(
    'canplay',
    () => {
      showing = true
      keyer.sampleCorners(video)
      clock.requestDraw()
      clock.watchFrames(video)
    },
    { once: true },
  )
  video.addEventListener('playing', () => clock.playing(video))
  video.addEventListener('seeked', () => clock.seeked())
  // Looped by hand as the stage loops its clip.
  video.addEventListener('ended', () => {
    video.currentTime = startOf(video)
    video.play().catch(() => {})
  })
  video.src = clip
  video.play().catch((e: unknown) => (document.title = 'play refused: ' + String(e)))
}
