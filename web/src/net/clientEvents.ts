/** The client object's event channel: `connected` on every (re)connection of the socket. */
export const clientEvents = new EventTarget()
