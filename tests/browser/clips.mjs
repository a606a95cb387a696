// Small test clips made with ffmpeg at test time (cached under build/).
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, statSync } from 'node:fs'
import { join } from 'node:path'

const W = 260
const H = 200

// name -> [background, box colour, seconds]
const PLAIN = {
  white_red: ['white', 'red', 1.2],
  white_blue: ['white', 'blue', 1.2],
  white_green: ['white', '0x00a000', 1.2],
  green_blue: ['0x00ff00', 'blue', 1.2],
  white_light: ['white', '0xe8e8e8', 1.2],
}

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'inherit'] })
}

const H264 = ['-colorspace', 'bt709', '-color_primaries', 'bt709', '-color_trc', 'bt709', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-bf', '0', '-profile:v', 'main', '-movflags', '+faststart']

export function makeClips(dir) {
  mkdirSync(dir, { recursive: true })
  for (const [name, [bg, box, secs]] of Object.entries(PLAIN)) {
    const out = join(dir, `${name}.mp4`)
    if (existsSync(out)) continue
    ffmpeg([
      '-f', 'lavfi', '-i', `color=c=${bg}:s=${W}x${H}:r=25:d=${secs}`,
      '-vf', `drawbox=x=${W / 2 - 50}:y=${H / 2 - 40}:w=100:h=80:color=${box}:t=fill,scale=out_color_matrix=bt709:out_range=tv`,
      ...H264, '-qp', '4', out,
    ])
  }
  // About 6 MB of hard-to-compress frames: larger than WebKitGTK's plain-blob limit.
  const big = join(dir, 'big_white_red.mp4')
  if (!existsSync(big) || statSync(big).size < 5_000_000) {
    ffmpeg([
      '-f', 'lavfi', '-i', `color=c=white:s=640x480:r=25:d=4`,
      '-vf', `drawbox=x=220:y=160:w=200:h=160:color=red:t=fill,noise=c0s=12:c0f=t+u:allf=t`,
      ...H264, '-b:v', '12M', '-maxrate', '12M', '-bufsize', '4M', big,
    ])
  }
  return dir
}
