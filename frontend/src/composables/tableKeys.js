// The log view's keys, taken on the whole window: Ctrl+F goes to the search
// field, Ctrl+Page Up and Down to the tab before and after, and the row keys
// (arrows, Page Up and Down, Home, End, Enter) move the selected row and open
// it, unless a field, a dialog or a menu has the key.

import { onBeforeUnmount, onMounted } from 'vue'

// selected: a ref to the selected row's index, or -1. first(): the first
// rendered row, where the keys start without a selection. length(): the rows.
// pageRows(): the rows a page moves. select(index), open(index), toEnd():
// the table's. dialogOpen(): true while the record's dialog is open. onFind(),
// onStepTab(delta): the log view's.
export function useTableKeys({ selected, first, length, pageRows, select, open, toEnd, dialogOpen, onFind, onStepTab }) {
  function key(event) {
    if (event.defaultPrevented || event.altKey || event.metaKey) return
    const ctrl = event.ctrlKey
    if (ctrl && !event.shiftKey && (event.key === 'f' || event.key === 'F')) {
      event.preventDefault()
      onFind()
      return
    }
    if (ctrl && (event.key === 'PageUp' || event.key === 'PageDown')) {
      event.preventDefault()
      onStepTab(event.key === 'PageUp' ? -1 : 1)
      return
    }
    if (ctrl || dialogOpen()) return
    const target = event.target
    if (target instanceof HTMLElement && (target.closest('input, textarea, [contenteditable=""], [contenteditable="true"]') || target.closest('.v-overlay'))) return
    const page = pageRows()
    const at = selected.value
    const moves = {
      ArrowDown: () => select(at < 0 ? first() : at + 1),
      ArrowUp: () => select(at < 0 ? first() : at - 1),
      PageDown: () => select((at < 0 ? first() : at) + page),
      PageUp: () => select((at < 0 ? first() : at) - page),
      Home: () => select(0),
      End: () => {
        select(length() - 1)
        toEnd()
      },
      Enter: () => {
        if (at >= 0) open(at)
      },
    }
    const move = moves[event.key]
    if (move === undefined) return
    // A focused button activates on Enter by itself.
    if (event.key === 'Enter' && target instanceof HTMLElement && target.closest('button, [role="tab"]')) return
    event.preventDefault()
    move()
  }

  onMounted(() => window.addEventListener('keydown', key))
  onBeforeUnmount(() => window.removeEventListener('keydown', key))
}
