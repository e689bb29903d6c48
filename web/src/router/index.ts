import { createRouter, createWebHashHistory } from 'vue-router'

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', name: 'Retrieve', component: () => import('@/views/RetrievewFileView.vue') },
    { path: '/send', name: 'Send', component: () => import('@/views/SendFileView.vue') },
    {
      path: '/admin',
      name: 'Manage',
      component: () => import('@/views/admin/AdminLayout.vue'),
      redirect: '/admin/dashboard',
      children: [
        { path: 'dashboard', name: 'Dashboard', component: () => import('@/views/admin/DashboardView.vue') },
        { path: 'files', name: 'FileManage', component: () => import('@/views/admin/FileManageView.vue') },
        { path: 'settings', name: 'Settings', component: () => import('@/views/admin/SystemSettingsView.vue') },
      ],
    },
    { path: '/login', name: 'Login', component: () => import('@/views/LoginView.vue') },
    { path: '/:unknown(.*)*', redirect: '/' },
  ],
})
