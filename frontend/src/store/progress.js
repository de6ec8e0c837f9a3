// @ts-check
// What the progress line says about a load or a save, and when it shows:
// only an operation that lasts longer than showAfterMs, so that the many
// short ones do not flash it.

export const showAfterMs = 500

const units = ['bytes', 'KB', 'MB', 'GB', 'TB']

/** @param {unknown} n */
export function formatBytes(n) {
  let v = Math.max(0, Number(n) || 0)
  let u = 0
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000
    u++
  }
  return u === 0 ? `${v} bytes` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`
}

/**
 * A report of how far a load or a save is, as the back end's fileProgress
 * event and the page's saves give it; any field may be missing.
 * @typedef {object} Progress
 * @property {string} [kind] 'save', or a load
 * @property {string} [file]
 * @property {number} [index] the file's place among the files, from 0
 * @property {number} [files]
 * @property {number} [done]
 * @property {number} [total]
 * @property {string} [unit] 'records', or bytes
 * @property {boolean} [finished]
 */

/** @typedef {{ text: string, percent: number | null }} Shown */

/**
 * The line's text and the bar's percentage (null when the total is unknown).
 * @param {Progress} p
 * @returns {Shown}
 */
export function describeProgress(p) {
  const verb = p.kind === 'save' ? 'Saving' : 'Loading'
  const files = Number(p.files) || 0
  const which = files > 1 ? ` (${(Number(p.index) || 0) + 1} of ${files})` : ''
  const name = p.file ? ` ${p.file}` : ''
  const done = Number(p.done) || 0
  const total = Number(p.total) || 0
  const amount =
    p.unit === 'records'
      ? `${done.toLocaleString('en-US')} of ${total.toLocaleString('en-US')} records`
      : `${formatBytes(done)} of ${formatBytes(total)}`
  const percent = total > 0 ? Math.min(100, (100 * done) / total) : null
  return { text: `${verb}${name}${which}: ${amount}`, percent }
}

/**
 * @typedef {object} Timers
 * @property {(run: () => void, ms: number) => unknown} setTimeout
 * @property {(timer: any) => void} clearTimeout
 */

// Holds the latest report and decides when it is shown.
export class ProgressShow {
  /**
   * @param {(shown: Shown | null) => void} onChange gets the description to
   *   show, or null to hide
   * @param {Timers} [timers] the window's, or a stand-in in tests
   */
  constructor(onChange, timers = globalThis) {
    this.onChange = onChange
    this.timers = timers
    /** @type {Progress | null} */
    this.latest = null
    /** @type {unknown} */
    this.timer = null
    this.visible = false
  }

  /** @param {unknown} p a report; anything else is ignored */
  report(p) {
    if (p === null || typeof p !== 'object') return
    /** @type {Progress} */
    const progress = p
    if (progress.finished === true) {
      this.finish()
      return
    }
    this.latest = progress
    if (this.visible) {
      this.onChange(describeProgress(progress))
    } else if (this.timer === null) {
      this.timer = this.timers.setTimeout(() => {
        this.timer = null
        this.visible = true
        this.onChange(describeProgress(this.latest ?? progress))
      }, showAfterMs)
    }
  }

  finish() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer)
    this.timer = null
    this.latest = null
    if (this.visible) {
      this.visible = false
      this.onChange(null)
    }
  }
}
