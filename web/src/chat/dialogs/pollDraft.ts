import { type PollBody, parsePoll } from '../../messaging/bodies'

export const POLL_MIN_OPTIONS = 2
export const POLL_MAX_OPTIONS = 12
export const POLL_QUESTION_MAX = 300
export const POLL_OPTION_MAX = 100

export const addOption = (options: readonly string[]): string[] =>
  options.length < POLL_MAX_OPTIONS ? [...options, ''] : [...options]

export const removeOption = (options: readonly string[]): string[] =>
  options.length > POLL_MIN_OPTIONS ? options.slice(0, -1) : [...options]

/** The poll as it would be sent (texts trimmed, empty options dropped), or null when invalid. */
export function pollToSend(question: string, options: readonly string[], multi: boolean): PollBody | null {
  return parsePoll({
    question: question.trim(),
    options: options.map((o) => o.trim()).filter((o) => o !== ''),
    multi,
  })
}
