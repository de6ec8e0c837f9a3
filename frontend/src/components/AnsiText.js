import { h } from 'vue'
import { ansiSegments, hasEscapes, splitAtRanges } from './ansi.js'
import { matchRanges } from '../store/logFilter.js'

// Text with its terminal colours as styled spans and its other escape
// sequences left out (see ansi.js), and the query's matches in <mark>
// elements, found in the text as it reads, without the codes. Text nodes,
// spans and marks only, never markup, whatever the text holds. A plain
// function component: a row's cell is made anew as the table scrolls, and
// fragments per part would cost more than the marks.
export default function AnsiText({ tag, text, query, limit }) {
  const s = `${text ?? ''}`
  // Most records have no codes and no query: the text itself.
  if (query == null && !hasEscapes(s)) return h(tag ?? 'span', null, s)
  const segments = ansiSegments(s)
  const visible = segments.length === 1 ? segments[0].text : segments.map((seg) => seg.text).join('')
  const children = []
  for (const run of splitAtRanges(segments, matchRanges(query ?? null, visible, limit))) {
    const parts = run.segments.map((seg) => (seg.style === null ? seg.text : h('span', { class: 'ansi', style: seg.style }, seg.text)))
    if (run.hit) children.push(h('mark', { class: 'hit' }, parts))
    else children.push(...parts)
  }
  return h(tag ?? 'span', null, children)
}
AnsiText.props = ['tag', 'text', 'query', 'limit']
