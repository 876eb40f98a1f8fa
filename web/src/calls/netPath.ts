export type NetPath = 'directUdp' | 'directTcp' | 'relayUdp' | 'relayTcp' | 'relayTls'

type Stat = Record<string, unknown>

/** Anything that iterates like an RTCStatsReport: its values are the stat records. */
export interface StatsLike {
  values(): Iterable<unknown>
}

const isStat = (v: unknown): v is Stat => typeof v === 'object' && v !== null

/** The path one connection's statistics show, or null while no pair is selected. */
export function classifyStats(report: StatsLike): NetPath | null {
  const stats: Stat[] = []
  for (const v of report.values()) if (isStat(v)) stats.push(v)
  const byId = new Map<string, Stat>()
  for (const s of stats) if (typeof s.id === 'string') byId.set(s.id, s)
  const pairs = stats.filter((s) => s.type === 'candidate-pair')
  let pair: Stat | undefined
  for (const s of stats) {
    if (s.type !== 'transport' || typeof s.selectedCandidatePairId !== 'string') continue
    const named = byId.get(s.selectedCandidatePairId)
    if (named?.type === 'candidate-pair') {
      pair = named
      break
    }
  }
  pair ??= pairs.find((p) => p.selected === true)
  pair ??= pairs.find((p) => p.nominated === true && p.state === 'succeeded')
  if (!pair || typeof pair.localCandidateId !== 'string') return null
  const local = byId.get(pair.localCandidateId)
  if (!local) return null
  const protocol = String(local.protocol ?? '').toLowerCase()
  if (local.candidateType === 'relay') {
    const relay = String(local.relayProtocol ?? '').toLowerCase()
    return relay === 'tls' ? 'relayTls' : relay === 'tcp' ? 'relayTcp' : 'relayUdp'
  }
  return protocol === 'tcp' ? 'directTcp' : 'directUdp'
}
