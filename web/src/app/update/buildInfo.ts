// The build this page was made as. The build writes the same values to "/version.json"; a
// development run is "dev" and never counts another build as newer.
export const BUILD_ID: string = import.meta.env.VITE_BUILD_ID ?? 'dev'
export const RELEASE: string = import.meta.env.VITE_RELEASE ?? '1.01'
