import { computed, type ComputedRef, ref, type Ref } from 'vue'

type MatchMedia = (query: string) => MediaQueryList

export const WIDE_QUERY = '(min-width: 1024px)'
export const SHORT_QUERY = '(max-height: 500px)'
export const ROOMY_QUERY = '(min-width: 1280px)'
export const HOVER_QUERY = '(hover: hover)'

export interface Layout {
  /** Side by side panes; also when media queries are missing. */
  wide: Ref<boolean>
  /** A narrow window that is also short (at most 500 px high), such as a phone held sideways. */
  shortNarrow: ComputedRef<boolean>
  /** Width in px of a side panel beside the timeline. */
  asideWidth: ComputedRef<number>
  hover: Ref<boolean>
}

function watchQuery(mm: MatchMedia | null, query: string, fallback: boolean): Ref<boolean> {
  const state = ref(fallback)
  const list = mm?.(query)
  if (!list) return state
  state.value = list.matches
  const update = (e: { matches: boolean }) => {
    state.value = e.matches
  }
  if (typeof list.addEventListener === 'function') list.addEventListener('change', update)
  else list.addListener?.(update)
  return state
}

/** The layout modes, live, from one media-query source (the window's unless given). */
export function createLayout(mm: MatchMedia | null = globalThis.matchMedia?.bind(globalThis) ?? null): Layout {
  const wide = watchQuery(mm, WIDE_QUERY, true)
  const short = watchQuery(mm, SHORT_QUERY, false)
  const roomy = watchQuery(mm, ROOMY_QUERY, true)
  const hover = watchQuery(mm, HOVER_QUERY, true)
  return {
    wide,
    shortNarrow: computed(() => !wide.value && short.value),
    asideWidth: computed(() => (roomy.value ? 300 : 280)),
    hover,
  }
}

let shared: Layout | null = null

/** The page's layout modes, made on first use. */
export function useLayout(): Layout {
  shared ??= createLayout()
  return shared
}
