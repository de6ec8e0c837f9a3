import { afterEach, describe, expect, it } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import * as bridge from './bridge.js'

// A window.lumaxo that records calls as the shell's bridge would get them.
function fakeShell() {
  const calls = []
  globalThis.window = {
    lumaxo: {
      call: (method, ...args) => {
        calls.push([method, ...args])
        return Promise.resolve('ok')
      },
      on: () => {},
    },
  }
  return calls
}

afterEach(() => {
  delete globalThis.window
})

describe('bridge', () => {
  // Each operation reaches the back end's method of the same name with its
  // arguments in order: a wrong name or order is refused there at run time.
  it.each([
    ['login', ['id', 'pw'], 'App.Login'],
    ['runDebugger', [], 'App.RunDebugger'],
    ['saveLogData', ['job', [{ no: 1 }]], 'App.SaveLogData'],
    ['saveAllLogData', [{ job: [] }], 'App.SaveAllLogData'],
    ['saveLogDataPart', ['s1', 'job', [{ no: 1 }], false, true], 'App.SaveLogDataPart'],
    ['saveAllLogDataPart', ['s1', { job: [] }, true, false], 'App.SaveAllLogDataPart'],
  ])('%s calls %s', async (name, args, method) => {
    const calls = fakeShell()
    await expect(bridge[name](...args)).resolves.toBe('ok')
    expect(calls).toEqual([[method, ...args]])
  })

  it('signedInBefore is true only for a page the shell loaded again after sign-in', () => {
    for (const [flag, want] of [
      [undefined, false],
      [false, false],
      ['true', false],
      [true, true],
    ]) {
      fakeShell()
      if (flag !== undefined) window.lumaxoSignedIn = flag
      expect(bridge.signedInBefore()).toBe(want)
    }
  })

  // One module speaks to the shell, so a change of its script API touches one file.
  it('is the only page module that calls the shell', () => {
    const src = new URL('.', import.meta.url).pathname
    const callers = []
    const walk = (dir) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name)
        if (entry.isDirectory()) walk(path)
        else if (/\.(js|vue)$/.test(entry.name) && !entry.name.endsWith('.test.js')) {
          if (/lumaxo\s*\??\.\s*call\b|\.call\(\s*['"]App\./.test(readFileSync(path, 'utf8'))) {
            callers.push(path.slice(src.length))
          }
        }
      }
    }
    walk(src)
    expect(callers).toEqual(['bridge.js'])
  })
})
