import { getCurrentInstance, onMounted } from 'vue'
import { invoke, listen } from '../platform'
import { createPetPlayback, type PlaybackInputs, type PetPlayback } from './controller'

/**
 * The pet window's playback controller, started when the calling view is mounted (at once
 * outside a component) and stopped with the calling effect scope.
 */
export function usePetPlayback(inputs: PlaybackInputs): PetPlayback {
  const playback = createPetPlayback(inputs, { invoke, listen })
  if (getCurrentInstance()) onMounted(() => void playback.start())
  else void playback.start()
  return playback
}
