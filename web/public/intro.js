// Intro overlay controller. A classic script in the head: it sets the theme before first paint,
// decides whether the intro plays in this tab, and once the document is parsed runs the overlay
// until the application reports "quvo:ready" and the intro has been shown long enough.
;(function () {
  'use strict'

  var REPEAT_MIN_MS = 1500
  var FALLBACK_MIN_MS = 2000
  var REDUCED_MIN_MS = 600
  var VIDEO_WAIT_MS = 6000
  var MAX_MS = 20000

  var root = document.documentElement

  // undefined when the storage cannot be used at all
  function read(area, key) {
    try {
      return window[area].getItem(key)
    } catch (e) {
      return undefined
    }
  }
  function write(area, key, value) {
    try {
      window[area].setItem(key, value)
    } catch (e) {
      // storage disabled or full
    }
  }
  function prefers(query) {
    try {
      return window.matchMedia(query).matches
    } catch (e) {
      return false
    }
  }
  function whenParsed(fn) {
    if (document.readyState !== 'loading') return fn()
    document.addEventListener('readystatechange', function onState() {
      if (document.readyState === 'loading') return
      document.removeEventListener('readystatechange', onState)
      fn()
    })
  }

  var theme = read('localStorage', 'quvo.theme')
  if (theme !== undefined) {
    var dark = theme === 'dark' || (theme !== 'light' && prefers('(prefers-color-scheme: dark)'))
    root.setAttribute('data-theme', dark ? 'dark' : 'light')
  }

  var tabFlag = read('sessionStorage', 'quvo.intro')
  if (tabFlag !== null && tabFlag !== undefined) {
    root.classList.add('intro-skip')
    whenParsed(function () {
      var el = document.getElementById('intro')
      if (el) el.parentNode.removeChild(el)
    })
    return
  }
  write('sessionStorage', 'quvo.intro', '1')
  var seen = read('localStorage', 'quvo.introSeen')
  var firstVisit = seen === null || seen === undefined
  var reduced = prefers('(prefers-reduced-motion: reduce)')

  var el = null
  var video = null
  var shownEnough = false
  var appReady = false
  var started = false
  var ended = false
  var left = false
  var minTimer = null
  var waitTimer = null
  var maxTimer = null

  window.addEventListener('quvo:ready', function () {
    appReady = true
    tryLeave()
  })

  function hold(ms) {
    clearTimeout(minTimer)
    shownEnough = false
    minTimer = setTimeout(function () {
      shownEnough = true
      tryLeave()
    }, ms)
  }

  function tryLeave() {
    if (left || !el) return
    if (shownEnough && appReady) leave()
    else if (shownEnough && (!video || ended)) el.classList.add('waiting')
  }

  function leave() {
    if (left || !el) return
    left = true
    clearTimeout(minTimer)
    clearTimeout(waitTimer)
    clearTimeout(maxTimer)
    if (video) {
      try {
        video.pause()
      } catch (e) {
        // nothing to stop
      }
    }
    el.classList.add('out')
    var gone = el
    setTimeout(
      function () {
        if (gone.parentNode) gone.parentNode.removeChild(gone)
        root.classList.add('intro-skip')
      },
      reduced ? 200 : 360,
    )
  }

  function skip() {
    if (left || !el) return
    if (el.getAnimations) {
      el.getAnimations({ subtree: true }).forEach(function (a) {
        try {
          a.finish()
        } catch (e) {
          a.cancel() // endless animations cannot finish
        }
      })
    }
    shownEnough = true
    appReady = true
    leave()
  }

  function dropVideo() {
    if (video && video.parentNode) video.parentNode.removeChild(video)
    video = null
    el.classList.remove('has-video')
  }

  function onPlaying() {
    if (started) return
    started = true
    clearTimeout(waitTimer)
    el.classList.add('playing')
    if (!firstVisit) hold(REPEAT_MIN_MS)
  }

  function onEnded() {
    ended = true
    write('localStorage', 'quvo.introSeen', '1')
    clearTimeout(minTimer)
    shownEnough = true
    tryLeave()
  }

  function onFailure() {
    if (started || left || !video) return
    clearTimeout(waitTimer)
    dropVideo()
    hold(FALLBACK_MIN_MS)
  }

  function canPlay(v) {
    if (typeof v.play !== 'function' || typeof v.canPlayType !== 'function') return false
    var sources = v.querySelectorAll('source')
    for (var i = 0; i < sources.length; i++) {
      if (v.canPlayType(sources[i].getAttribute('type') || '')) return true
    }
    return false
  }

  whenParsed(function () {
    el = document.getElementById('intro')
    if (!el) return
    el.addEventListener('pointerdown', skip)
    window.addEventListener('keydown', skip)
    maxTimer = setTimeout(function () {
      shownEnough = true
      appReady = true
      leave()
    }, MAX_MS)

    video = el.querySelector('video')
    if (reduced || !video || !canPlay(video)) {
      if (video) dropVideo()
      hold(reduced ? REDUCED_MIN_MS : FALLBACK_MIN_MS)
      return
    }
    el.classList.add('has-video')
    video.addEventListener('playing', onPlaying)
    video.addEventListener('ended', onEnded)
    video.addEventListener('error', onFailure)
    // The sources are named only now, so a skipped intro never downloads the video.
    var sources = video.querySelectorAll('source')
    for (var i = 0; i < sources.length; i++) {
      sources[i].setAttribute('src', sources[i].getAttribute('data-src'))
    }
    if (sources.length) sources[sources.length - 1].addEventListener('error', onFailure)
    waitTimer = setTimeout(onFailure, VIDEO_WAIT_MS)
    video.load()
    var playing = video.play()
    if (playing && playing.catch) playing.catch(onFailure)
    if (!video.paused && video.currentTime > 0) onPlaying()
  })
})()
