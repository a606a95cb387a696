import { getCurrentInstance, onMounted, onUnmounted } from 'vue'
import { invoke, listen } from '../platform'
import { createPetPlayback, type PlaybackInputs, type PetPlayback } from './controller'

/** The pet window's playback controller, bound to the view's mount and unmount. */
export function usePetPlayback(inputs: PlaybackInputs): PetPlayback {
  const playback = createPetPlayback(inputs, { invoke, listen })
  if (getCurrentInstance()) {
    onMounted(() => void playback.start())
    onUnmounted(() => playback.stop())
  }
  return playback
}
