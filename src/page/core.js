// Builds the host object __SHELL__ over the command channel. Runs in the page's main world
// before the page's own scripts, right after qwebchannel.js.
(function () {
  'use strict'
  if (window.__SHELL__) return

  var pending = new Map()
  var handlers = new Map()
  var nextCall = 1
  var nextHandler = 1
  // Names this document to the shell: answers and events for any other document are not ours.
  var documentId = (function () {
    var bytes = new Uint8Array(16)
    crypto.getRandomValues(bytes)
    return Array.prototype.map
      .call(bytes, function (b) {
        return (b < 16 ? '0' : '') + b.toString(16)
      })
      .join('')
  })()

  function transportReady() {
    return new Promise(function (resolve) {
      ;(function wait() {
        if (window.qt && window.qt.webChannelTransport) resolve(window.qt.webChannelTransport)
        else setTimeout(wait, 5)
      })()
    })
  }

  var channel = transportReady().then(function (transport) {
    return new Promise(function (resolve) {
      new QWebChannel(transport, function (ch) {
        var shell = ch.objects.shell
        shell.replied.connect(function (doc, id, ok, valueJson) {
          if (doc !== documentId) return
          var call = pending.get(id)
          if (!call) return
          pending.delete(id)
          var value = null
          try {
            value = JSON.parse(valueJson)
          } catch (e) {
            value = valueJson
          }
          if (ok) call.resolve(value)
          else call.reject(value)
        })
        shell.eventFired.connect(function (doc, id, name, payloadJson) {
          if (doc !== documentId) return
          var h = handlers.get(id)
          if (!h || h.event !== name) return
          var payload = null
          try {
            payload = JSON.parse(payloadJson)
          } catch (e) {}
          h.handler({ event: name, id: id, payload: payload })
        })
        resolve(shell)
      })
    })
  })

  function invoke(cmd, args) {
    var argsJson
    try {
      argsJson = JSON.stringify(args === undefined ? {} : args)
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e))
    }
    return channel.then(function (shell) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++
        pending.set(id, { resolve: resolve, reject: reject })
        shell.invoke(String(cmd), argsJson, id, documentId)
      })
    })
  }

  function unlisten(event, id) {
    handlers.delete(id)
    return invoke('plugin:event|unlisten', { event: event, eventId: id })
  }

  function listen(event, handler) {
    var id = nextHandler++
    handlers.set(id, { event: event, handler: handler })
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function () {
        return function () {
          return unlisten(event, id)
        }
      },
      function (err) {
        handlers.delete(id)
        throw err
      },
    )
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload })
  }

  Object.defineProperty(window, '__SHELL__', {
    value: {
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit }),
    },
    enumerable: false,
    configurable: false,
    writable: false,
  })
})()
