import { h } from 'vue'
import { markParts } from '../store/logFilter.js'

// Text with the query's matches in <mark> elements: text nodes and marks
// only, never markup, whatever the text holds. A plain function component:
// a row's cell is made anew as the table scrolls, and fragments per part
// would cost more than the marks.
export default function MarkedText({ tag, text, query, limit }) {
  const children = markParts(query, text, limit).map(([part, hit]) => (hit ? h('mark', { class: 'hit' }, part) : part))
  return h(tag ?? 'span', null, children)
}
MarkedText.props = ['tag', 'text', 'query', 'limit']
