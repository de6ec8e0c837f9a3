// What the progress line says about a load or a save, and when it shows:
// only an operation that lasts longer than showAfterMs, so that the many
// short ones do not flash it.

export const showAfterMs = 500

const units = ['bytes', 'KB', 'MB', 'GB', 'TB']

export function formatBytes(n) {
  let v = Math.max(0, Number(n) || 0)
  let u = 0
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000
    u++
  }
  return u === 0 ? `${v} bytes` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`
}

// {kind, file, index, files, done, total, unit} -> the line's text and the
// bar's percentage (null when the total is unknown).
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

// Holds the latest report and decides when it is shown. `onChange(shown)` gets
// the description to show, or null to hide; `timers` stands in for the
// window's in tests.
export class ProgressShow {
  constructor(onChange, timers = globalThis) {
    this.onChange = onChange
    this.timers = timers
    this.latest = null
    this.timer = null
    this.visible = false
  }

  report(p) {
    if (p === null || typeof p !== 'object') return
    if (p.finished === true) {
      this.finish()
      return
    }
    this.latest = p
    if (this.visible) {
      this.onChange(describeProgress(p))
    } else if (this.timer === null) {
      this.timer = this.timers.setTimeout(() => {
        this.timer = null
        this.visible = true
        this.onChange(describeProgress(this.latest))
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
