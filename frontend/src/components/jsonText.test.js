import { describe, expect, it } from 'vitest'
import { prettyJson } from './jsonText.js'

describe('prettyJson', () => {
  it.each([
    ['an object', '{"a":[1,2],"b":{}}', '{\n  "a": [\n    1,\n    2\n  ],\n  "b": {}\n}'],
    ['white space around and inside', ' \n[ 1 ,\t{ "k" : null } , [ ] ]\r\n', '[\n  1,\n  {\n    "k": null\n  },\n  []\n]'],
    ['numbers as written', '{"id":12345678901234567890,"x":1.50e+3,"y":-0.0}', '{\n  "id": 12345678901234567890,\n  "x": 1.50e+3,\n  "y": -0.0\n}'],
    ['strings as written, with what looks like structure', '["a,b:{c}[d]","q\\"uo\\\\",  "\\u00e9 \\n"]', '[\n  "a,b:{c}[d]",\n  "q\\"uo\\\\",\n  "\\u00e9 \\n"\n]'],
    ['keys kept in order, twice', '{"b":1,"a":2,"b":3}', '{\n  "b": 1,\n  "a": 2,\n  "b": 3\n}'],
  ])('%s', (_, text, pretty) => {
    expect(prettyJson(text)).toBe(pretty)
  })

  it('lays out as JSON.stringify does where both keep the text', () => {
    const value = { service: 'auth', n: [1, 2, { deep: [true, false, null, 'x'] }], empty: [], o: {}, s: 'a "b" \\ c' }
    for (const text of [JSON.stringify(value), JSON.stringify(value, null, 4), JSON.stringify([value, value])]) {
      expect(prettyJson(text)).toBe(JSON.stringify(JSON.parse(text), null, 2))
    }
  })

  it.each([['"text"'], ['12'], ['null'], [''], ['{'], ['{"a":1} tail'], ['[1,]'], ['Exception in thread "main" {x}']])('answers null for %j', (text) => {
    expect(prettyJson(text)).toBe(null)
  })
})
