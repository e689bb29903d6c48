import { createRouter, createWebHashHistory } from 'vue-router'
import type { MessageKey } from '@/i18n'
// The front page is in the entry bundle: most visits start and end there.
import RetrieveView from '@/views/RetrieveView.vue'

declare module 'vue-router' {
  interface RouteMeta {
    /** Names the page in the window title. */
    title?: MessageKey
  }
}

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', name: 'Retrieve', component: RetrieveView, meta: { title: 'titles.retrieve' } },
    { path: '/send', name: 'Send', component: () => import('@/views/SendView.vue'), meta: { title: 'titles.send' } },
    {
      path: '/admin',
      name: 'Manage',
      component: () => import('@/views/admin/AdminLayout.vue'),
      redirect: '/admin/dashboard',
      children: [
        { path: 'dashboard', name: 'Dashboard', component: () => import('@/views/admin/DashboardView.vue'), meta: { title: 'titles.dashboard' } },
        { path: 'files', name: 'FileManage', component: () => import('@/views/admin/FileManageView.vue'), meta: { title: 'titles.files' } },
        { path: 'local', name: 'LocalFiles', component: () => import('@/views/admin/LocalFilesView.vue'), meta: { title: 'titles.local' } },
        { path: 'settings', name: 'Settings', component: () => import('@/views/admin/SystemSettingsView.vue'), meta: { title: 'titles.settings' } },
      ],
    },
    { path: '/login', name: 'Login', component: () => import('@/views/LoginView.vue'), meta: { title: 'titles.login' } },
    { path: '/:unknown(.*)*', redirect: '/' },
  ],
})
