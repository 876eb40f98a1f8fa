import type { Ctx } from './context.ts'
import { ApiError } from './errors.ts'
import type { Body } from './validate.ts'

export type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE'

export interface Caller {
  userId: string
  deviceId: string
}

export interface ApiRequest {
  method: Method
  path: string
  params: Record<string, string>
  query: URLSearchParams
  /** The parsed JSON object; `{}` when the request had no body. */
  body: Body
  ctx: Ctx
  /** The bearer's user and device; refuses with 401 when there is none or it is not valid. */
  caller(): Caller
}

/** A handler's answer: a value is sent as JSON with 200, nothing as 204. */
export type Handler = (req: ApiRequest) => unknown

interface Route {
  method: Method
  parts: string[]
  handler: Handler
}

/** Matches method and path; `:name` segments become params, percent-decoded. */
export class Router {
  private readonly routes: Route[] = []

  add(method: Method, pattern: string, handler: Handler): this {
    this.routes.push({ method, parts: pattern.split('/').slice(1), handler })
    return this
  }

  get(pattern: string, handler: Handler): this {
    return this.add('GET', pattern, handler)
  }
  post(pattern: string, handler: Handler): this {
    return this.add('POST', pattern, handler)
  }
  put(pattern: string, handler: Handler): this {
    return this.add('PUT', pattern, handler)
  }
  patch(pattern: string, handler: Handler): this {
    return this.add('PATCH', pattern, handler)
  }
  delete(pattern: string, handler: Handler): this {
    return this.add('DELETE', pattern, handler)
  }

  match(method: string, path: string): { handler: Handler; params: Record<string, string> } {
    const segments = path.split('/').slice(1)
    let pathKnown = false
    for (const route of this.routes) {
      const params = matchParts(route.parts, segments)
      if (!params) continue
      if (route.method === method) return { handler: route.handler, params }
      pathKnown = true
    }
    if (pathKnown) throw new ApiError(405, 'method_not_allowed', 'method not allowed')
    throw new ApiError(404, 'not_found', 'no such endpoint')
  }
}

function matchParts(parts: string[], segments: string[]): Record<string, string> | null {
  if (parts.length !== segments.length) return null
  const params: Record<string, string> = {}
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i]!
    const seg = segments[i]!
    if (part.startsWith(':')) {
      if (!seg) return null
      try {
        params[part.slice(1)] = decodeURIComponent(seg)
      } catch {
        throw new ApiError(400, 'bad_request', 'bad path encoding')
      }
    } else if (part !== seg) {
      return null
    }
  }
  return params
}
