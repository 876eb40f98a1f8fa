// The camera scanner of contact codes: a modal that emits `result` with the decoded text or
// `close`. The add-contact view offers "Scan a code" only once a scanner is installed here.
import { shallowRef, type Component } from 'vue'

export const qrScanner = shallowRef<Component | null>(null)

export function setQrScanner(component: Component | null): void {
  qrScanner.value = component
}
