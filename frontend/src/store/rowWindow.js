// @ts-check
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

export const heightCap = 15000000

/**
 * The table: rows, the height of one, the view's height, the rows to render
 * beyond the view on either side, and the cap on the physical height.
 * @typedef {object} Table
 * @property {number} count
 * @property {number} rowHeight
 * @property {number} viewHeight
 * @property {number} margin
 * @property {number} [cap]
 */

/** @typedef {Table & { scrollTop: number }} ScrolledTable */

/** @typedef {{ full: number, physical: number, view: number, edge: number }} Geometry */

/**
 * The scroll range's geometry: full and physical heights, and how far from
 * either end the mapping is one to one.
 * @param {Table} table
 * @returns {Geometry}
 */
function geometry({ count, rowHeight, viewHeight, margin, cap = heightCap }) {
  const full = count * rowHeight
  const physical = Math.min(full, cap)
  const view = Math.max(0, viewHeight)
  const edge = view + (2 * margin + 2) * rowHeight
  return { full, physical, view, edge }
}

/**
 * The position in the full table shown at the physical scroll position s.
 * @param {Geometry} g
 * @param {number} s
 */
function virtualOf({ full, physical, view, edge }, s) {
  if (full > physical && physical > 2 * edge) {
    if (s <= edge) return s
    if (s >= physical - edge) return full - (physical - s)
    return edge + ((s - edge) * (full - 2 * edge)) / (physical - 2 * edge)
  }
  if (full > physical) {
    // Too small a cap to keep exact ends: map proportionally.
    return physical > view ? (s * (full - view)) / (physical - view) : 0
  }
  return s
}

/**
 * The scroll position that shows the full table's position `virtual` at the
 * top of the view: rowWindow's mapping backwards.
 * @param {Table} args
 * @param {number} virtual
 */
export function scrollTopFor(args, virtual) {
  if (args.count <= 0 || args.rowHeight <= 0) return 0
  const g = geometry(args)
  const { full, physical, view, edge } = g
  const v = Math.min(Math.max(0, virtual), Math.max(0, full - view))
  let s = v
  if (full > physical && physical > 2 * edge) {
    if (v <= edge) s = v
    else if (v >= full - edge) s = physical - (full - v)
    else s = edge + ((v - edge) * (physical - 2 * edge)) / (full - 2 * edge)
  } else if (full > physical) {
    s = full > view ? (v * (physical - view)) / (full - view) : 0
  }
  return Math.min(Math.max(0, s), Math.max(0, physical - view))
}

/**
 * The full table's position at the top of the view.
 * @param {ScrolledTable} args
 */
export function virtualTop(args) {
  if (args.count <= 0 || args.rowHeight <= 0) return 0
  const g = geometry(args)
  const s = Math.min(Math.max(0, args.scrollTop), Math.max(0, g.physical - g.view))
  return virtualOf(g, s)
}

/**
 * The rows [start, end) to render, the spacers' heights above (top) and below
 * (bottom) them, and the table's physical height.
 * @param {ScrolledTable} table
 * @returns {{ start: number, end: number, top: number, bottom: number, height: number }}
 */
export function rowWindow({ count, rowHeight, viewHeight, scrollTop, margin, cap = heightCap }) {
  if (count <= 0 || rowHeight <= 0) return { start: 0, end: 0, top: 0, bottom: 0, height: 0 }
  const g = geometry({ count, rowHeight, viewHeight, margin, cap })
  const { physical, view } = g
  const s = Math.min(Math.max(0, scrollTop), Math.max(0, physical - view))
  const virtual = virtualOf(g, s)

  const first = Math.min(count - 1, Math.floor(virtual / rowHeight))
  const within = virtual - first * rowHeight
  const above = Math.min(margin, first)
  const start = first - above
  const end = Math.min(count, first + Math.ceil(view / rowHeight) + margin + 1)
  const top = Math.max(0, s - within - above * rowHeight)
  const bottom = Math.max(0, physical - top - (end - start) * rowHeight)
  return { start, end, top, bottom, height: physical }
}
