// Adds the updater facility's namespace to __SHELL__ when the host object exists.
(function () {
  'use strict'
  if (!window.__SHELL__) return
  var invoke = window.__SHELL__.core.invoke
  window.__SHELL__['updater'] = Object.freeze({
    check: function (args) { return invoke('plugin:updater|check', args) },
    download: function (args) { return invoke('plugin:updater|download', args) },
    install: function (args) { return invoke('plugin:updater|install', args) },
    downloadAndInstall: function (args) { return invoke('plugin:updater|download_and_install', args) },
  })
})()
