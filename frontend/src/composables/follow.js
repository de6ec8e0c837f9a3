// Follow: while it is on, the table keeps its newest rows in view as records
// arrive. Scrolling up turns it off, and what arrives then is counted as new;
// scrolling back to the end, or the notice of what is new, turns it on again.

import { computed, ref } from 'vue'

// Within this many pixels of the end the table counts as scrolled to its end.
const bottomSlack = 4

// following: a ref, true while on. length(): the rows the table shows.
// wrapper(): the table's scrolling element. scrollTop(): the scroll position
// the rows were last placed for. onChange(on): after it was turned on or off.
export function useFollow({ following, length, wrapper, scrollTop, onChange = () => {} }) {
  // Rows the user has seen the end of; more below are new.
  const seen = ref(0)
  // The rows the table showed when it last placed them.
  const shown = ref(0)
  const newCount = computed(() => (following.value ? 0 : Math.max(0, shown.value - seen.value)))

  // After the rows were placed.
  function placed() {
    shown.value = length()
    if (following.value) seen.value = shown.value
  }

  function scrollToEnd() {
    const w = wrapper()
    if (w.scrollHeight - w.clientHeight - w.scrollTop > 0) w.scrollTop = w.scrollHeight
  }

  function setFollow(on) {
    const changed = following.value !== on
    following.value = on
    seen.value = length()
    if (on) scrollToEnd()
    if (changed) onChange(on)
  }

  function atEnd() {
    const w = wrapper()
    return w.scrollTop + w.clientHeight >= w.scrollHeight - bottomSlack
  }

  // After the view scrolled: up ends following; to the end starts it again.
  function followScroll() {
    if (atEnd()) {
      if (!following.value && scrollTop() > 0) setFollow(true)
      else if (following.value) seen.value = length()
    } else if (following.value) {
      setFollow(false)
    }
  }

  return { seen, shown, newCount, placed, scrollToEnd, setFollow, followScroll }
}
