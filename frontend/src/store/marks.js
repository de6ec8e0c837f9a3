// @ts-check
// Marks a user sets on records to come back to them. A mark belongs to a
// record, not to a row: the rows change with every filter and tab, the record
// stays at its index in its job's list. Each list keeps the ascending indexes
// of its marked records, so the table asks "is this record marked" by a
// binary search and "where is the next mark" without looking at any row.

import { lowerBound } from './segmentList.js'

/** @typedef {import('./recordList.js').RecordList} RecordList */

/**
 * A record of a job list: the list and the record's index in it.
 * @typedef {[RecordList, number]} Place
 */

export class Marks {
  constructor() {
    /**
     * List -> the ascending indexes of its marked records (never empty).
     * @type {Map<RecordList, number[]>}
     */
    this.byList = new Map()
    this.size = 0
  }

  /**
   * @param {RecordList} list
   * @param {number} index
   */
  has(list, index) {
    const marked = this.byList.get(list)
    if (marked === undefined) return false
    const i = lowerBound(marked, index)
    return i < marked.length && marked[i] === index
  }

  /**
   * Marks the record, or takes its mark away. Returns true when that changed
   * anything.
   * @param {RecordList} list
   * @param {number} index
   * @param {boolean} on
   */
  set(list, index, on) {
    let marked = this.byList.get(list)
    const i = marked === undefined ? 0 : lowerBound(marked, index)
    const present = marked !== undefined && i < marked.length && marked[i] === index
    if (present === on) return false
    if (on) {
      if (marked === undefined) this.byList.set(list, (marked = []))
      marked.splice(i, 0, index)
      this.size++
    } else if (marked !== undefined) {
      marked.splice(i, 1)
      if (marked.length === 0) this.byList.delete(list)
      this.size--
    }
    return true
  }

  /**
   * Returns whether the record is marked now.
   * @param {RecordList} list
   * @param {number} index
   */
  toggle(list, index) {
    const on = !this.has(list, index)
    this.set(list, index, on)
    return on
  }

  /**
   * The ascending indexes of the list's marked records.
   * @param {RecordList} list
   * @returns {readonly number[]}
   */
  indexesOf(list) {
    return this.byList.get(list) ?? []
  }

  clear() {
    this.byList = new Map()
    this.size = 0
  }
}
