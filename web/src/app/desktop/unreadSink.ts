/** An unread sink that passes on each count that differs from the last one sent. */
export function dedupedUnreadSink(send: (count: number) => Promise<unknown>): (count: number) => void {
  let last = -1
  return (count) => {
    if (count === last) return
    last = count
    send(count).catch(() => {})
  }
}
