/** Starts the page again, so that every screen reads the restored data. */
export function reloadPage(): void {
  location.reload()
}
