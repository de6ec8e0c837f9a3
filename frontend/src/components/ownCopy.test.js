import { describe, expect, it } from 'vitest'
import { ownCopy } from './ownCopy.js'

describe('ownCopy', () => {
  // Every unit kept, in order, on both sides of the copy's chunk boundaries,
  // whatever the characters: one byte or two, pairs, lone halves of pairs.
  const mixed = (n) => Array.from({ length: n }, (_, i) => 'a\u00e9\ud55c\ud83d\ude00\ud800\u0000z'[i % 8]).join('')
  it.each([0, 1, 8191, 8192, 8193, 3 * 8192 + 5])('copies %i units exactly', (n) => {
    const text = mixed(n)
    const copy = ownCopy(text)
    expect(copy.length).toBe(n)
    expect(copy === text).toBe(true)
  })
})
