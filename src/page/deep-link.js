// Adds the deep-link facility's namespace to __SHELL__ when the host object exists.
(function () {
  'use strict'
  if (!window.__SHELL__) return
  var invoke = window.__SHELL__.core.invoke
  window.__SHELL__['deep-link'] = Object.freeze({
    getCurrent: function (args) { return invoke('plugin:deep-link|get_current', args) },
    register: function (args) { return invoke('plugin:deep-link|register', args) },
    unregister: function (args) { return invoke('plugin:deep-link|unregister', args) },
    isRegistered: function (args) { return invoke('plugin:deep-link|is_registered', args) },
  })
})()
