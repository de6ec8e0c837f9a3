// Which rows of a long table to render, and how tall the spacer rows above and
// below them are, so that only the rows in view (plus a margin) exist in the
// document while the scroll bar behaves as if every row did.
//
// Browsers cap an element's height (about 33.5 million pixels in Chromium and
// WebKit), and a million 52-pixel rows are taller than that. Past `cap` the
// table's physical height stays at `cap` and the scroll position maps onto the
// full height: one to one within `edge` of either end (so the first and last
// rows sit exactly where they would), linearly in between. Every row still
// passes through the view while scrolling; the middle just moves faster.
//
//   count 100, rowHeight 50, viewHeight 200, scrollTop 1000, margin 5
//     => rows 15..29 (row 20 at the top of the view), spacers 750 and 3500

export const HEIGHT_CAP = 15000000

export function rowWindow({ count, rowHeight, viewHeight, scrollTop, margin, cap = HEIGHT_CAP }) {
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0, top: 0, bottom: 0, height: 0 }
  const full = count * rowHeight
  const physical = Math.min(full, cap)
  const view = Math.max(0, viewHeight)
  const s = Math.min(Math.max(0, scrollTop), Math.max(0, physical - view))
  const edge = view + (2 * margin + 2) * rowHeight

  let virtual = s
  if (full > physical && physical > 2 * edge) {
    if (s <= edge) virtual = s
    else if (s >= physical - edge) virtual = full - (physical - s)
    else virtual = edge + ((s - edge) * (full - 2 * edge)) / (physical - 2 * edge)
  } else if (full > physical) {
    // Too small a cap to keep exact ends: map proportionally.
    virtual = physical > view ? (s * (full - view)) / (physical - view) : 0
  }

  const first = Math.min(count - 1, Math.floor(virtual / rowHeight))
  const within = virtual - first * rowHeight
  const above = Math.min(margin, first)
  const start = first - above
  const end = Math.min(count, first + Math.ceil(view / rowHeight) + margin + 1)
  const top = Math.max(0, s - within - above * rowHeight)
  const bottom = Math.max(0, physical - top - (end - start) * rowHeight)
  return { start, end, top, bottom, height: physical }
}
