// The log view's keys, taken on the whole window:
//
//   Ctrl+F                 the search field
//   Ctrl+K                 the job switcher
//   Ctrl+Page Up / Down    the tab before / after
//   Up, Down, Page Up, Page Down, Home, End
//                          move the selected row; with Shift they extend the
//                          selection from the row where it began
//   Enter                  open the selected record
//   Space                  mark the selected record, or take its mark away
//   ] and [                the next and the previous marked record: one key
//                          each, beside Enter, where Ctrl+Down would clash
//                          with the desktop's own keys
//   c                      show the selected record in its context (the
//                          filter cleared, the record among its neighbours)
//   Ctrl+C                 copy the selected records as log lines
//   Menu key, Shift+F10    the selected record's menu
//
// A field, a dialog or a menu keeps its keys; a focused button or tab keeps
// Enter and Space; text selected on the page keeps Ctrl+C.

import { onBeforeUnmount, onMounted } from 'vue'

// Controls that Enter and Space act on themselves.
const controls = 'button, a[href], select, [role="button"], [role="tab"], [role="menuitem"], [role="option"], [role="separator"], [role="checkbox"], [role="switch"]'

// selected: a ref to the selected row's index, or -1. first(): the first
// rendered row, where the keys start without a selection. length(): the rows.
// pageRows(): the rows a page moves. select(index, extend), open(index),
// toEnd(): the table's. blocked(): true while the record's dialog or the row
// menu is open. The rest are the table's or the log view's actions.
export function useTableKeys({ selected, first, length, pageRows, select, open, toEnd, blocked, onFind, onSwitchJob, onStepTab, onMark, onStepMark, onContext, onCopy, onMenu }) {
  function key(event) {
    if (event.defaultPrevented || event.altKey || event.metaKey) return
    const ctrl = event.ctrlKey
    const lower = event.key.length === 1 ? event.key.toLowerCase() : event.key
    if (ctrl && !event.shiftKey && (lower === 'f' || lower === 'k')) {
      event.preventDefault()
      if (lower === 'f') onFind()
      else onSwitchJob()
      return
    }
    if (ctrl && (event.key === 'PageUp' || event.key === 'PageDown')) {
      event.preventDefault()
      onStepTab(event.key === 'PageUp' ? -1 : 1)
      return
    }
    if (blocked()) return
    const target = event.target
    if (target instanceof HTMLElement && (target.closest('input, textarea, [contenteditable=""], [contenteditable="true"]') || target.closest('.v-overlay'))) return
    const at = selected.value
    if (ctrl) {
      if (lower === 'c' && !event.shiftKey && at >= 0 && !textSelected()) {
        event.preventDefault()
        onCopy()
      }
      return
    }
    const page = pageRows()
    const from = at < 0 ? first() : at
    const extend = event.shiftKey
    const moves = {
      ArrowDown: () => select(at < 0 ? first() : at + 1, extend),
      ArrowUp: () => select(at < 0 ? first() : at - 1, extend),
      PageDown: () => select(from + page, extend),
      PageUp: () => select(from - page, extend),
      Home: () => select(0, extend),
      End: () => {
        select(length() - 1, extend)
        if (!extend) toEnd()
      },
    }
    const onRow = {
      Enter: () => open(at),
      ' ': () => onMark(at),
      ']': () => onStepMark(1),
      '[': () => onStepMark(-1),
      c: () => onContext(at),
      ContextMenu: () => onMenu(at),
      F10: () => onMenu(at),
    }
    let action = moves[event.key]
    if (action === undefined) {
      action = onRow[lower]
      if (action === undefined) return
      // Shift goes only with F10 (and, as a letter, with nothing here).
      if (event.shiftKey !== (lower === 'F10')) return
      if (at < 0 && lower !== ']' && lower !== '[') return
      // A focused button activates on Enter and Space by itself.
      if ((lower === 'Enter' || lower === ' ') && target instanceof HTMLElement && target.closest(controls)) return
    }
    event.preventDefault()
    action()
  }

  onMounted(() => window.addEventListener('keydown', key))
  onBeforeUnmount(() => window.removeEventListener('keydown', key))
}

// True when the user has selected text on the page: Ctrl+C then copies it.
function textSelected() {
  const selection = window.getSelection()
  return selection !== null && !selection.isCollapsed && selection.toString() !== ''
}
