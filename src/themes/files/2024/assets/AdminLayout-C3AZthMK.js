import{c as r,d as M,u as N,r as k,o as D,g as O,h as y,i as e,l as t,j as l,k as p,p as S,Q as E,y as R,z as B,q as x,t as u,S as F,x as H,n as b,D as A,T as K,G as f,U as T,H as d,V as U,W as $,Y as j,_ as q}from"./index-i13--7xd.js";import{F as W}from"./files-BxpiM4LY.js";/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const Y=r("FolderOpenIcon",[["path",{d:"m6 14 1.5-2.9A2 2 0 0 1 9.24 10H20a2 2 0 0 1 1.94 2.5l-1.54 6a2 2 0 0 1-1.95 1.5H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h3.9a2 2 0 0 1 1.69.9l.81 1.2a2 2 0 0 0 1.67.9H18a2 2 0 0 1 2 2v2",key:"usdka0"}]]);/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const G=r("LayoutDashboardIcon",[["rect",{width:"7",height:"9",x:"3",y:"3",rx:"1",key:"10lvy0"}],["rect",{width:"7",height:"5",x:"14",y:"3",rx:"1",key:"16une8"}],["rect",{width:"7",height:"9",x:"14",y:"12",rx:"1",key:"1hutg5"}],["rect",{width:"7",height:"5",x:"3",y:"16",rx:"1",key:"ldoo1y"}]]);/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const Q=r("LogOutIcon",[["path",{d:"M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4",key:"1uf3rs"}],["polyline",{points:"16 17 21 12 16 7",key:"1gabdz"}],["line",{x1:"21",x2:"9",y1:"12",y2:"12",key:"1uyos4"}]]);/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const J=r("MenuIcon",[["line",{x1:"4",x2:"20",y1:"12",y2:"12",key:"1e0a9i"}],["line",{x1:"4",x2:"20",y1:"6",y2:"6",key:"1owob3"}],["line",{x1:"4",x2:"20",y1:"18",y2:"18",key:"yk5zj1"}]]);/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const P=r("SettingsIcon",[["path",{d:"M12.22 2h-.44a2 2 0 0 0-2 2v.18a2 2 0 0 1-1 1.73l-.43.25a2 2 0 0 1-2 0l-.15-.08a2 2 0 0 0-2.73.73l-.22.38a2 2 0 0 0 .73 2.73l.15.1a2 2 0 0 1 1 1.72v.51a2 2 0 0 1-1 1.74l-.15.09a2 2 0 0 0-.73 2.73l.22.38a2 2 0 0 0 2.73.73l.15-.08a2 2 0 0 1 2 0l.43.25a2 2 0 0 1 1 1.73V20a2 2 0 0 0 2 2h.44a2 2 0 0 0 2-2v-.18a2 2 0 0 1 1-1.73l.43-.25a2 2 0 0 1 2 0l.15.08a2 2 0 0 0 2.73-.73l.22-.39a2 2 0 0 0-.73-2.73l-.15-.08a2 2 0 0 1-1-1.74v-.5a2 2 0 0 1 1-1.74l.15-.09a2 2 0 0 0 .73-2.73l-.22-.38a2 2 0 0 0-2.73-.73l-.15.08a2 2 0 0 1-2 0l-.43-.25a2 2 0 0 1-1-1.73V4a2 2 0 0 0-2-2z",key:"1qme2f"}],["circle",{cx:"12",cy:"12",r:"3",key:"1v7zrd"}]]),X={class:"admin-top"},Z=["aria-label","aria-expanded"],ee=["aria-label"],ae={class:"admin-main"},_="assets/logo.png",te="(min-width: 1024px)",ne=M({__name:"AdminLayout",setup(oe){const{t:o}=A(),v=j(),w=T(),L=N(),c=window.matchMedia(te),i=k(c.matches),a=k(c.matches),C=[{to:"/admin/dashboard",label:"titles.dashboard",icon:G},{to:"/admin/files",label:"titles.files",icon:W},{to:"/admin/local",label:"titles.local",icon:Y},{to:"/admin/settings",label:"titles.settings",icon:P}];function g(m){i.value=m.matches,a.value=m.matches}function V(){i.value||(a.value=!1)}async function I(){localStorage.removeItem(K),await w.push("/login"),L.success(o("nav.loggedOut"))}return D(()=>c.addEventListener("change",g)),O(()=>c.removeEventListener("change",g)),(m,s)=>{const h=f("RouterLink"),z=f("RouterView");return d(),y("div",{class:b(["admin",{"menu-open":a.value,wide:i.value}])},[e("header",X,[e("button",{type:"button",class:"btn btn-icon menu-toggle","aria-label":t(o)("nav.toggleMenu"),"aria-expanded":a.value,"aria-controls":"admin-menu",onClick:s[0]||(s[0]=n=>a.value=!a.value)},[l(t(J),{size:20,"aria-hidden":"true"})],8,Z),l(h,{to:"/",class:"brand"},{default:p(()=>[e("img",{src:_,alt:"",width:"28",height:"28"}),e("span",null,u(t(o)("common.appName")),1)]),_:1})]),S(e("nav",{id:"admin-menu",class:"side-menu panel","aria-label":t(o)("nav.mainMenu"),onKeydown:s[1]||(s[1]=F(n=>!i.value&&(a.value=!1),["esc"]))},[l(h,{to:"/",class:"brand side-brand"},{default:p(()=>[e("img",{src:_,alt:"",width:"32",height:"32"}),e("span",null,u(t(o)("common.appName")),1)]),_:1}),e("ul",null,[(d(),y(R,null,B(C,n=>e("li",{key:n.to},[l(h,{to:n.to,class:b(["menu-item",{active:t(v).path===n.to}]),"aria-current":t(v).path===n.to?"page":void 0,onClick:V},{default:p(()=>[(d(),U($(n.icon),{size:18,"aria-hidden":"true"})),x(" "+u(t(o)(n.label)),1)]),_:2},1032,["to","class","aria-current"])])),64))]),e("button",{type:"button",class:"menu-item logout",onClick:I},[l(t(Q),{size:18,"aria-hidden":"true"}),x(" "+u(t(o)("nav.logout")),1)])],40,ee),[[E,a.value]]),a.value&&!i.value?(d(),y("div",{key:0,class:"scrim","aria-hidden":"true",onClick:s[2]||(s[2]=n=>a.value=!1)})):H("",!0),e("main",ae,[l(z)])],2)}}}),ie=q(ne,[["__scopeId","data-v-a83bfda3"]]);export{ie as default};
