import { aliasAction } from '../behavior/engine'

const LOOP_FILE = /([A-Za-z0-9]+)_loop(?:_\d+)?\.[A-Za-z0-9_]+$/

/** The action a loop clip's file name names: ".../cat_sit_loop_2.MP4" gives "seat". */
export function actionFromUrl(url: string): string | null {
  const path = url.split('?')[0]!
  const file = path.slice(path.lastIndexOf('/') + 1)
  const m = LOOP_FILE.exec(file)
  return m ? aliasAction(m[1]!.toLowerCase()) : null
}
