// @ts-check
// Terminal escape sequences in a record's text. Programs that log to a
// terminal colour their lines with SGR sequences (ESC [ … m); those become
// styles here, and every other escape sequence (cursor moves, window titles,
// character sets) is dropped, so the reader sees the text and not the codes.
// The record itself keeps its bytes: this is only how it is shown.
//
//   "plain"                     => [{ text: "plain", style: null }]
//   "\x1b[31mred\x1b[0m ok"     => [{ text: "red", style: { color: red } }, { text: " ok", style: null }]
//   "\x1b[1;42mgo\x1b[22m!"     => [{ text: "go", style: { fontWeight: "bold", backgroundColor: green tint } },
//                                   { text: "!", style: { backgroundColor: green tint } }]
//   "a\x1b[2Kb\x1b]0;title\x07c" => [{ text: "abc", style: null }]
//
// Colours are shown as readable ones, not as a terminal's: text on the
// table's light rows (white, the hover grey, the selection blue) and in the
// dialog must keep a contrast of 4.5:1, which yellow or white text on white
// never has. So every foreground is darkened until it is dark enough for
// those backgrounds, and every background lightened until any such
// foreground, and the page's dark text, reads on it.

/**
 * @typedef {object} AnsiStyle
 * @property {string} [color]
 * @property {string} [backgroundColor]
 * @property {string} [fontWeight]
 * @property {string} [fontStyle]
 * @property {string} [textDecoration]
 */

/** @typedef {{ text: string, style: AnsiStyle | null }} AnsiSegment */

/** @typedef {[number, number, number]} Rgb */

// A foreground at most this light (relative luminance) has 4.5:1 on the
// darkest of the row backgrounds, the selection blue (0.77), and a
// background at least this light has 4.5:1 under any such foreground.
export const foregroundMaxLuminance = 0.125
export const backgroundMinLuminance = 0.78

/** @param {number} c a channel, 0..255 */
function linear(c) {
  const s = c / 255
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
}

/** @param {Rgb} rgb */
export function luminance([r, g, b]) {
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)
}

/** @param {number[]} rgb */
const hex = (rgb) => '#' + rgb.map((c) => Math.round(c).toString(16).padStart(2, '0')).join('')

/**
 * The colour, or the nearest one along a line towards `towards` (black or
 * white), whose luminance meets `ok`. Luminance grows steadily along such a
 * line, so halving the step finds it.
 * @param {Rgb} rgb
 * @param {Rgb} towards
 * @param {(l: number) => boolean} ok
 */
function shifted(rgb, towards, ok) {
  if (ok(luminance(rgb))) return hex(rgb)
  /** @param {number} t */
  const at = (t) => /** @type {Rgb} */ (rgb.map((c, i) => c + (towards[i] - c) * t))
  let low = 0
  let high = 1
  for (let i = 0; i < 16; i++) {
    const mid = (low + high) / 2
    if (ok(luminance(at(mid)))) high = mid
    else low = mid
  }
  return hex(at(high).map((c) => (towards[0] === 0 ? Math.floor(c) : Math.ceil(c))))
}

/** @type {Map<string, string>} */
const readableCache = new Map()

/**
 * The colour as text (darkened) or as background (lightened), readable on
 * the page's light surfaces.
 * @param {Rgb} rgb
 * @param {boolean} background
 */
export function readable(rgb, background) {
  const key = `${background ? 'b' : 'f'}${rgb.join(',')}`
  let colour = readableCache.get(key)
  if (colour === undefined) {
    colour = background
      ? shifted(rgb, [255, 255, 255], (l) => l >= backgroundMinLuminance)
      : shifted(rgb, [0, 0, 0], (l) => l <= foregroundMaxLuminance)
    if (readableCache.size < 4096) readableCache.set(key, colour)
  }
  return colour
}

// The sixteen colours (black, red, green, yellow, blue, magenta, cyan, white;
// then the bright ones), as hues that stay apart once made readable.
/** @type {Rgb[]} */
const basic = [
  [0x1f, 0x1f, 0x1f],
  [0xb3, 0x26, 0x1e],
  [0x25, 0x6b, 0x2a],
  [0x7d, 0x58, 0x00],
  [0x15, 0x58, 0xb0],
  [0x9c, 0x27, 0xb0],
  [0x00, 0x69, 0x5c],
  [0x5c, 0x5c, 0x5c],
  [0x61, 0x61, 0x61],
  [0xd3, 0x2f, 0x2f],
  [0x38, 0x8e, 0x3c],
  [0xa0, 0x70, 0x00],
  [0x19, 0x76, 0xd2],
  [0xba, 0x38, 0xd0],
  [0x00, 0x83, 0x8f],
  [0x42, 0x42, 0x42],
]
// As backgrounds the same hues, light; a terminal's black and white
// backgrounds become greys that dark text still reads on.
/** @type {Rgb[]} */
const basicBackground = [
  [0xe5, 0xe5, 0xe5],
  [0xff, 0xcd, 0xd2],
  [0xc8, 0xe6, 0xc9],
  [0xff, 0xec, 0xb3],
  [0xbb, 0xde, 0xfb],
  [0xe1, 0xbe, 0xe7],
  [0xb2, 0xeb, 0xf2],
  [0xf5, 0xf5, 0xf5],
  [0xee, 0xee, 0xee],
  [0xff, 0xab, 0xb5],
  [0xb9, 0xf6, 0xca],
  [0xff, 0xf5, 0x9d],
  [0x90, 0xca, 0xf9],
  [0xea, 0x80, 0xfc],
  [0x84, 0xff, 0xff],
  [0xff, 0xff, 0xff],
]

// The terminal's colours before they are made readable, for tests.
export const terminalColours = { foreground: basic, background: basicBackground }

/**
 * The colour numbered n of the 256-colour table: the sixteen, a 6×6×6 cube,
 * a ramp of greys.
 * @param {number} n
 * @param {boolean} background
 * @returns {Rgb}
 */
function tableColour(n, background) {
  if (n < 16) return (background ? basicBackground : basic)[n]
  if (n < 232) {
    const level = (/** @type {number} */ v) => (v === 0 ? 0 : 55 + 40 * v)
    const k = n - 16
    return [level(Math.floor(k / 36)), level(Math.floor(k / 6) % 6), level(k % 6)]
  }
  const grey = 8 + 10 * (n - 232)
  return [grey, grey, grey]
}

/**
 * The state an SGR sequence changes.
 * @typedef {object} Pen
 * @property {string | null} fg
 * @property {string | null} bg
 * @property {boolean} bold
 * @property {boolean} italic
 * @property {boolean} underline
 * @property {boolean} strike
 */

/** @returns {Pen} */
const plainPen = () => ({ fg: null, bg: null, bold: false, italic: false, underline: false, strike: false })

/**
 * An extended colour (38 or 48): "5;n" or "2;r;g;b", from `args` at `at`.
 * Answers the colour, or null, and how many arguments it took.
 * @param {number[]} args
 * @param {number} at
 * @param {boolean} background
 * @returns {[string | null, number]}
 */
function extendedColour(args, at, background) {
  const kind = args[at]
  if (kind === 5) {
    const n = args[at + 1]
    if (n === undefined || n > 255) return [null, 2]
    return [readable(tableColour(n, background), background), 2]
  }
  if (kind === 2) {
    const rgb = args.slice(at + 1, at + 4)
    if (rgb.length < 3 || rgb.some((c) => c > 255)) return [null, 4]
    return [readable(/** @type {Rgb} */ (rgb), background), 4]
  }
  return [null, 1]
}

/**
 * Applies one SGR parameter list ("1;31", "38;5;208", "38:2::255:0:0") to the pen.
 * @param {Pen} pen
 * @param {string} params
 */
function applySgr(pen, params) {
  const groups = params === '' ? [''] : params.split(';')
  for (let g = 0; g < groups.length; g++) {
    const group = groups[g]
    if (group.includes(':')) {
      // Colon form: one group holds the whole colour; "38:2::r:g:b" names a
      // colour space in the empty slot.
      const parts = group.split(':').map((p) => (p === '' ? -1 : Number(p)))
      const code = parts[0]
      if ((code === 38 || code === 48) && parts[1] === 2 && parts.length >= 6) parts.splice(2, 1)
      if (code === 38 || code === 48) {
        const [colour] = extendedColour(parts, 1, code === 48)
        if (colour !== null) pen[code === 38 ? 'fg' : 'bg'] = colour
      }
      continue
    }
    const code = group === '' ? 0 : Number(group)
    if (code === 38 || code === 48) {
      const rest = groups.slice(g + 1).map(Number)
      const [colour, used] = extendedColour(rest, 0, code === 48)
      if (colour !== null) pen[code === 38 ? 'fg' : 'bg'] = colour
      g += used
      continue
    }
    if (code === 0) Object.assign(pen, plainPen())
    else if (code === 1) pen.bold = true
    else if (code === 3) pen.italic = true
    else if (code === 4) pen.underline = true
    else if (code === 9) pen.strike = true
    else if (code === 22) pen.bold = false
    else if (code === 23) pen.italic = false
    else if (code === 24) pen.underline = false
    else if (code === 29) pen.strike = false
    else if (code >= 30 && code <= 37) pen.fg = readable(basic[code - 30], false)
    else if (code === 39) pen.fg = null
    else if (code >= 40 && code <= 47) pen.bg = readable(basicBackground[code - 40], true)
    else if (code === 49) pen.bg = null
    else if (code >= 90 && code <= 97) pen.fg = readable(basic[code - 90 + 8], false)
    else if (code >= 100 && code <= 107) pen.bg = readable(basicBackground[code - 100 + 8], true)
    // Others (dim, blink, inverse, fonts...) are left as plain text: inverse
    // would undo the readable pairing above.
  }
}

/**
 * The style of a pen, null for plain text.
 * @param {Pen} pen
 * @returns {AnsiStyle | null}
 */
function styleOf(pen) {
  /** @type {AnsiStyle} */
  const style = {}
  if (pen.fg !== null) style.color = pen.fg
  if (pen.bg !== null) style.backgroundColor = pen.bg
  if (pen.bold) style.fontWeight = 'bold'
  if (pen.italic) style.fontStyle = 'italic'
  const lines = [pen.underline ? 'underline' : '', pen.strike ? 'line-through' : ''].filter((l) => l !== '')
  if (lines.length > 0) style.textDecoration = lines.join(' ')
  return Object.keys(style).length === 0 ? null : style
}

/**
 * Where the next escape starts at or after `from`: ESC, or the one-character
 * CSI that some programs write in its place; -1 for none.
 * @param {string} text
 * @param {number} from
 * @param {{ csi: number }} seen where the next CSI character was found, so
 *   a text with none is searched for it once
 */
function nextEscape(text, from, seen) {
  if (seen.csi !== -1 && seen.csi < from) seen.csi = text.indexOf('\x9b', from)
  const esc = text.indexOf('\x1b', from)
  if (seen.csi === -1) return esc
  return esc === -1 ? seen.csi : Math.min(esc, seen.csi)
}

/**
 * Where the escape sequence at `at` ends (the index after it), and its SGR
 * parameters when it is one.
 * @param {string} text
 * @param {number} at
 * @returns {[number, string | null]}
 */
function sequenceAt(text, at) {
  const n = text.length
  let i = at
  if (text.charCodeAt(i) === 0x9b) i += 1
  else {
    const next = text.charCodeAt(i + 1)
    if (Number.isNaN(next)) return [n, null]
    if (next === 0x5b /* [ */) i += 2
    else if (next === 0x5d /* ] */ || next === 0x50 /* P */ || next === 0x5f /* _ */ || next === 0x5e /* ^ */ || next === 0x58 /* X */) {
      // A string (a window title, a device control): up to BEL or ESC \;
      // one never ended stops at the line's end rather than hide the rest.
      for (let k = at + 2; k < n; k++) {
        const c = text.charCodeAt(k)
        if (c === 0x07 || c === 0x9c) return [k + 1, null]
        if (c === 0x1b && text.charCodeAt(k + 1) === 0x5c) return [k + 2, null]
        if (c === 0x0a || c === 0x0d) return [k, null]
      }
      return [n, null]
    } else {
      // ESC, intermediates (0x20-0x2f), one final (0x30-0x7e): "ESC ( B", "ESC 7".
      let k = at + 1
      while (k < n && text.charCodeAt(k) >= 0x20 && text.charCodeAt(k) <= 0x2f) k++
      const c = text.charCodeAt(k)
      if (c >= 0x30 && c <= 0x7e) return [k + 1, null]
      // Not a sequence: only the ESC goes.
      return [at + 1, null]
    }
  }
  // CSI: parameters (0x30-0x3f), intermediates (0x20-0x2f), one final (0x40-0x7e).
  const paramStart = i
  while (i < n && text.charCodeAt(i) >= 0x30 && text.charCodeAt(i) <= 0x3f) i++
  const paramEnd = i
  while (i < n && text.charCodeAt(i) >= 0x20 && text.charCodeAt(i) <= 0x2f) i++
  const final = text.charCodeAt(i)
  if (!(final >= 0x40 && final <= 0x7e)) {
    // Cut short (by the text's end or a character that cannot be in it):
    // what was read of it goes, the rest shows.
    return [i, null]
  }
  const params = text.slice(paramStart, paramEnd)
  const sgr = final === 0x6d /* m */ && paramEnd === i && /^[\d;:]*$/.test(params)
  return [i + 1, sgr ? params : null]
}

/**
 * The visible text of `text` cut into runs of one style, in order; adjacent
 * runs have different styles. Text without escapes is one plain run.
 * @param {string} text
 * @returns {AnsiSegment[]}
 */
export function ansiSegments(text) {
  if (!hasEscapes(text)) return [{ text, style: null }]
  /** @type {AnsiSegment[]} */
  const segments = []
  const pen = plainPen()
  /** @type {AnsiStyle | null} */
  let style = null
  let key = ''
  /** @param {string} part */
  const push = (part) => {
    if (part === '') return
    const last = segments[segments.length - 1]
    if (last !== undefined && last.style === style) last.text += part
    else segments.push({ text: part, style })
  }
  let at = 0
  const seen = { csi: text.indexOf('\x9b') }
  let start
  while ((start = nextEscape(text, at, seen)) !== -1) {
    push(text.slice(at, start))
    const [end, sgr] = sequenceAt(text, start)
    if (sgr !== null) {
      applySgr(pen, sgr)
      const next = styleOf(pen)
      const nextKey = JSON.stringify(next)
      // The same look keeps the same object, so its runs join.
      if (nextKey !== key) {
        style = next
        key = nextKey
      }
    }
    at = end
  }
  push(text.slice(at))
  return segments.length === 0 ? [{ text: '', style: null }] : segments
}

/** @param {string} text */
export function hasEscapes(text) {
  return text.indexOf('\x1b') >= 0 || text.indexOf('\x9b') >= 0
}

/**
 * The segments cut again along `ranges` ([start, end) offsets into their
 * joined text, ascending, apart): runs of segments, each either inside one
 * range (hit) or between ranges.
 * @param {AnsiSegment[]} segments
 * @param {[number, number][]} ranges
 * @returns {{ hit: boolean, segments: AnsiSegment[] }[]}
 */
export function splitAtRanges(segments, ranges) {
  /** @type {{ hit: boolean, segments: AnsiSegment[] }[]} */
  const runs = []
  /** @type {[number, number, boolean][]} */
  const cuts = []
  let at = 0
  for (const [start, end] of ranges) {
    if (start > at) cuts.push([at, start, false])
    cuts.push([start, end, true])
    at = end
  }
  const total = segments.reduce((sum, s) => sum + s.text.length, 0)
  if (at < total || cuts.length === 0) cuts.push([at, total, false])
  let s = 0
  let sStart = 0
  for (const [start, end, hit] of cuts) {
    /** @type {AnsiSegment[]} */
    const parts = []
    while (s < segments.length && sStart + segments[s].text.length <= start) {
      sStart += segments[s].text.length
      s++
    }
    let k = s
    let kStart = sStart
    while (k < segments.length && kStart < end) {
      const seg = segments[k]
      const from = Math.max(start, kStart) - kStart
      const to = Math.min(end, kStart + seg.text.length) - kStart
      if (to > from) parts.push({ text: seg.text.slice(from, to), style: seg.style })
      kStart += seg.text.length
      k++
    }
    runs.push({ hit, segments: parts.length > 0 ? parts : [{ text: '', style: null }] })
  }
  return runs
}
