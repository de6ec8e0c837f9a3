// ESLint over the page (src/), its browser tests (e2e/, test-support/), the
// folder's own config files and the page benchmark (bench/page/). Run it as
// `npm run lint`, which runs from the repository root so that bench/page/ is
// inside the linted tree, and fails on warnings too: the Vue plugin reports
// most of its rules as warnings.
//
// Every object names the folder it is about (basePath, absolute), so the
// patterns mean the same whether ESLint found this file itself (in frontend/)
// or was handed it with --config from the root.
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import js from '@eslint/js'
import pluginVue from 'eslint-plugin-vue'
import globals from 'globals'

const here = path.dirname(fileURLToPath(import.meta.url))
const benchPage = path.resolve(here, '../bench/page')

// Scripts run by Node that also hand functions to the browser
// (page.evaluate), so both sets of globals are right there.
const nodeAndBrowser = { ...globals.node, ...globals.browser }

export default [
  { basePath: here, ignores: ['dist/'] },
  js.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    basePath: here,
    files: ['src/**/*.{js,vue}'],
    languageOptions: { globals: globals.browser },
  },
  {
    basePath: here,
    files: ['e2e/**/*.js', 'test-support/**/*.js', '*.config.js'],
    languageOptions: { globals: nodeAndBrowser },
  },
  {
    basePath: benchPage,
    files: ['*.js'],
    languageOptions: { globals: nodeAndBrowser },
  },
  {
    // Layout rules only, off because they ask for another layout than the one
    // every template keeps (the one Prettier prints); none of them changes
    // what the page does:
    // - max-attributes-per-line: several short attributes share a line, and
    //   a tag breaks into one attribute a line only when it is long;
    // - singleline- and multiline-html-element-content-newline: short content
    //   stays on the line of its tags (`<td>{{ item.time }}</td>`);
    // - html-indent and html-closing-bracket-newline: text that must not gain
    //   white space keeps the tag's `>` on the next line, before the text
    //   (`>Follow</v-btn\n>`), at the attributes' indentation;
    // - html-self-closing: void elements are written `<col />`, empty ones
    //   `<td ...></td>`.
    rules: {
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
      'vue/multiline-html-element-content-newline': 'off',
      'vue/html-indent': 'off',
      'vue/html-closing-bracket-newline': 'off',
      'vue/html-self-closing': 'off',
    },
  },
]
