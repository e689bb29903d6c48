// The administrator's texts join the translator when a module that shows them
// loads: every such module imports this one, so the front page never carries them.
import { addTables } from '.'
import adminZhCN from './admin/zh-CN'
import adminEnUS from './admin/en-US'

addTables({ 'zh-CN': adminZhCN, 'en-US': adminEnUS })
