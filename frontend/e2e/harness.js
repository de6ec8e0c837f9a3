// Serves the built page from 127.0.0.1 and opens it in Debian's Chromium with
// a fake shell bridge, so the page is tested as the shell would run it.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = path.dirname(fileURLToPath(import.meta.url))
// CTest builds the page into its own folder, so that a build running in
// another folder of the shared tree cannot swap frontend/dist under the test.
export const distDir = path.resolve(process.env.LUMAXO_PAGE_DIST || path.join(here, '../dist'))
export const repoRoot = path.resolve(here, '../..')
export const artifactsDir = path.join(repoRoot, 'test-artifacts')

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
}

export async function serveDist() {
  if (!existsSync(path.join(distDir, 'index.html'))) {
    throw new Error(`no built page in ${distDir}: run "npm run build" first`)
  }
  const server = createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)
    const rel = urlPath === '/' ? 'index.html' : path.normalize(urlPath).replace(/^[/\\]+/, '')
    const file = path.join(distDir, rel)
    if (!file.startsWith(distDir + path.sep)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await readFile(file)
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' })
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) }
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

// The test support that plays the back end in the page (the byte-batch
// writer and the extension's part, see test-support/), as one classic script
// that defines window.__lumaxoTestSupport. Those files import nothing, so
// their `export` keywords are all that a classic script cannot take.
export async function pageSupportScript() {
  const files = ['byteBatchWriter.js', 'fakeExtension.js']
  const sources = await Promise.all(files.map((name) => readFile(path.join(here, '../test-support', name), 'utf8')))
  const body = sources.map((source) => source.replace(/^export /gm, '')).join('\n')
  return `(() => {\n'use strict'\n${body}\nwindow.__lumaxoTestSupport = { writeByteBatch, fakeExtension }\n})()\n`
}

// Runs in the page before its script: stands in for the shell's bridge and
// its web process extension. It records every call, answers App.Login from a
// queue the test fills, never settles App.RunDebugger (as the receiver never
// returns), lets the test emit events by name, and delivers records as the
// extension does: deliver(records, {source, continues}) writes them as a byte
// batch and hands it to the page's __lumaxoDeliverBytes.
export function fakeBridge({ record = true } = {}) {
  const fake = {
    calls: [],
    loginReplies: [],
    handlers: Object.create(null),
    emit(name, ...args) {
      for (const handler of this.handlers[name] ?? []) handler(...args)
    },
    // `number` and `flags` as the program gives them (see src/bridge.js).
    deliverBytes(bytes, number = 0, flags = 0) {
      this.extension ??= window.__lumaxoTestSupport.fakeExtension(() => window.__lumaxoDeliverBytes)
      return this.extension(bytes, number, flags)
    },
    deliver(records, meta, { number = 0, flags = 0 } = {}) {
      return this.deliverBytes(window.__lumaxoTestSupport.writeByteBatch(records, meta), number, flags)
    },
  }
  window.__fake = fake
  window.lumaxo = {
    call(method, ...args) {
      fake.calls.push({ method, args: record ? JSON.parse(JSON.stringify(args)) : null })
      if (method === 'App.Login') {
        const reply = fake.loginReplies.shift()
        return reply === undefined ? new Promise(() => {}) : Promise.resolve(reply)
      }
      if (method === 'App.RunDebugger') return new Promise(() => {})
      return Promise.resolve(null)
    },
    on(name, handler) {
      ;(fake.handlers[name] ??= []).push(handler)
    },
  }
}

export async function openPage(browser, url, { width = 900, height = 970, record = true } = {}) {
  const context = await browser.newContext({ viewport: { width, height } })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.addInitScript({ content: await pageSupportScript() })
  await page.addInitScript(fakeBridge, { record })
  await page.goto(url)
  await page.waitForSelector('#app .v-card')
  return { page, context, errors }
}

// Signs in through the form with a successful reply and waits for the log view.
export async function signIn(page) {
  await page.evaluate(() => window.__fake.loginReplies.push(true))
  await page.getByRole('button', { name: 'Login' }).click()
  await page.waitForSelector('.v-table')
}
