// Which rows of the log table exist in the document: only those in view and a
// margin around them (store/rowWindow.js works out which), between two spacer
// rows as tall as the rows left out, so that the scroll bar behaves as if
// every row were there. The rows are placed again when the view scrolls or
// changes size, and when the table asks (new records, another list).

import { computed, onBeforeUnmount, onUpdated, ref } from 'vue'
import { rowWindow, scrollTopFor, virtualTop } from '../store/rowWindow.js'

// Rows rendered above and below the view, so that a fast scroll shows rows
// already laid out rather than blank space.
const marginRows = 4

// items(): the list the table shows (length, at(), slice()), or undefined.
// revision: a ref that changes when the list or a record's data changed
// (the records are kept raw, see DebuggerMain), or null.
// onPlaced(): after every placing. onScrolled(): after the view scrolled and
// the rows were placed for it.
export function useVirtualRows({ items, revision, onPlaced = () => {}, onScrolled = () => {}, followsEnd = () => false }) {
  // The rendered rows [first, end) and the spacers around them. Kept as
  // plain values so that a scroll within the same rows redraws nothing.
  const first = ref(0)
  const end = ref(0)
  const spaceAbove = ref(0)
  const spaceBelow = ref(0)
  // Measured once rows exist; these are Vuetify's defaults until then. Not
  // reactive: they change nothing until the rows are placed again.
  const size = { rowHeight: 52, viewHeight: 704, scrollTop: 0 }
  let wrapper = null
  let resizeObserver = null
  let measuredRows = false

  const length = () => items()?.length ?? 0
  const rows = computed(() => {
    revision?.value
    const list = items()
    return list ? list.slice(first.value, end.value) : []
  })
  const geometry = () => ({ count: length(), rowHeight: size.rowHeight, viewHeight: size.viewHeight, margin: marginRows })

  function place() {
    const span = rowWindow({ ...geometry(), scrollTop: size.scrollTop })
    first.value = span.start
    end.value = span.end
    spaceAbove.value = span.top
    spaceBelow.value = span.bottom
    onPlaced()
  }

  // moved: the view was scrolled (by the user, or to show a row) rather than
  // resized or given new rows.
  function measure(moved = false) {
    const head = wrapper.querySelector('thead')
    const view = wrapper.clientHeight - (head ? head.offsetHeight : 0)
    if (view > 0) size.viewHeight = view
    // The shortest rendered row is the one-line height every row has at least.
    let shortest = Infinity
    for (const row of wrapper.querySelectorAll('tbody > tr.hover-gray')) {
      shortest = Math.min(shortest, row.getBoundingClientRect().height)
    }
    if (shortest !== Infinity && shortest > 0) size.rowHeight = shortest
    // A table that follows its end keeps its rows placed for the end, also
    // while its element's height lags behind the rows (a scroll to the end
    // of a table just grown reads 0): rows placed for the top until it
    // catches up would be read for nothing (and records kept on disk asked
    // for). A scroll of the user's own away from the end is placed where it
    // went, and so is a move to show a row (Home while following: the rows
    // are those of the top before the scroll event stops the following).
    const atEnd = wrapper.scrollTop + wrapper.clientHeight >= wrapper.scrollHeight - 4
    size.scrollTop = followsEnd() && (!moved || atEnd) ? Number.MAX_SAFE_INTEGER : wrapper.scrollTop
    place()
  }

  // Places the rows for the end of the table at once (the scroll position is
  // clamped to it), before the view has scrolled there.
  function placeAtEnd() {
    size.scrollTop = Number.MAX_SAFE_INTEGER
    place()
  }

  // Scrolls so that row `index` is in full view.
  function reveal(index) {
    const g = geometry()
    const top = virtualTop({ ...g, scrollTop: wrapper.scrollTop })
    const rowTop = index * size.rowHeight
    let target = null
    if (rowTop < top) target = rowTop
    else if (rowTop + size.rowHeight > top + size.viewHeight) target = rowTop + size.rowHeight - size.viewHeight
    if (target === null) return
    const s = scrollTopFor(g, target)
    wrapper.scrollTop = rowTop < top ? Math.floor(s) : Math.ceil(s)
    measure(true)
  }

  // Scrolls so that row `index` stands near the middle of the view (or at its
  // top), as far as the ends of the table allow.
  function scrollToRow(index, align = 'middle') {
    const g = geometry()
    const rowTop = index * size.rowHeight
    const target = align === 'top' ? rowTop : rowTop - Math.max(0, size.viewHeight - size.rowHeight) / 2
    wrapper.scrollTop = Math.round(scrollTopFor(g, target))
    measure(true)
  }

  // The row at the top of the view.
  function topRow() {
    const top = virtualTop({ ...geometry(), scrollTop: wrapper.scrollTop })
    return Math.min(Math.max(0, length() - 1), Math.floor(top / size.rowHeight))
  }

  // The rows a Page Up or Page Down moves: a view's worth, less one.
  const pageRows = () => Math.max(1, Math.floor(size.viewHeight / size.rowHeight) - 1)

  const onScroll = () => {
    measure(true)
    onScrolled()
  }

  // Starts following the scrolling element of the table, once mounted.
  function attach(element) {
    wrapper = element
    // The spacers change height as the view moves; the browser must not
    // shift the scroll position to keep some row in place.
    wrapper.style.overflowAnchor = 'none'
    wrapper.addEventListener('scroll', onScroll, { passive: true })
    resizeObserver = new ResizeObserver(() => measure())
    resizeObserver.observe(wrapper)
    measure()
  }

  onUpdated(() => {
    // Once, when the first rows appear: later the scroll handler and the
    // resize observer measure, while the layout is clean anyway.
    if (!measuredRows && rows.value.length > 0) {
      measuredRows = true
      measure()
    }
  })

  onBeforeUnmount(() => {
    wrapper?.removeEventListener('scroll', onScroll)
    resizeObserver?.disconnect()
  })

  return { rows, first, end, spaceAbove, spaceBelow, length, size, place, placeAtEnd, measure, reveal, scrollToRow, topRow, pageRows, attach }
}
