// The page's own rules come first in the one stylesheet, Vuetify's after them.
import './style.css'
import 'vuetify/styles'
import { createApp } from 'vue'
import { createVuetify } from 'vuetify'
import * as components from 'vuetify/components'
import * as directives from 'vuetify/directives'
import PageRoot from './PageRoot.vue'

const app = createApp(PageRoot)
app.use(createVuetify({ components, directives }))
app.mount('#app')
