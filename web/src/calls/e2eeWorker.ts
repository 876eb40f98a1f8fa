// The media client's frame-encryption worker, bundled as a same-origin module worker.
import E2eeWorker from 'livekit-client/e2ee-worker?worker'

export function createE2eeWorker(): Worker {
  return new E2eeWorker()
}
