// The direct-chat panel shown on a contact's page (props: `userId`). Until one is installed the
// page shows the person's card with a way to their chat.
import { shallowRef, type Component } from 'vue'

export const contactPanel = shallowRef<Component | null>(null)

export function setContactPanel(component: Component | null): void {
  contactPanel.value = component
}
