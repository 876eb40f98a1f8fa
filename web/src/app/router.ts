import { createRouter, createWebHistory, type Router, type RouterHistory } from 'vue-router'

import { installGuard } from './guard'
import { routes } from './routes'

export function createAppRouter(history: RouterHistory = createWebHistory('/')): Router {
  const router = createRouter({ history, routes })
  installGuard(router)
  return router
}
