import{c as r,d as N,u as z,r as k,o as O,f as D,g as y,h as e,k as t,i as l,j as p,m as E,N as R,F as S,s as B,p as b,t as u,O as F,q as A,n as f,B as H,T as K,D as x,Q as T,E as d,R as U,S as $,U as j,_ as q}from"./index-La1UMs1b.js";import{F as Q}from"./files-C6PVKfFp.js";/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const W=r("FolderOpenIcon",[["path",{d:"m6 14 1.5-2.9A2 2 0 0 1 9.24 10H20a2 2 0 0 1 1.94 2.5l-1.54 6a2 2 0 0 1-1.95 1.5H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h3.9a2 2 0 0 1 1.69.9l.81 1.2a2 2 0 0 0 1.67.9H18a2 2 0 0 1 2 2v2",key:"usdka0"}]]);/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const Y=r("LayoutDashboardIcon",[["rect",{width:"7",height:"9",x:"3",y:"3",rx:"1",key:"10lvy0"}],["rect",{width:"7",height:"5",x:"14",y:"3",rx:"1",key:"16une8"}],["rect",{width:"7",height:"9",x:"14",y:"12",rx:"1",key:"1hutg5"}],["rect",{width:"7",height:"5",x:"3",y:"16",rx:"1",key:"ldoo1y"}]]);/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const G=r("LogOutIcon",[["path",{d:"M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4",key:"1uf3rs"}],["polyline",{points:"16 17 21 12 16 7",key:"1gabdz"}],["line",{x1:"21",x2:"9",y1:"12",y2:"12",key:"1uyos4"}]]);/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const J=r("MenuIcon",[["line",{x1:"4",x2:"20",y1:"12",y2:"12",key:"1e0a9i"}],["line",{x1:"4",x2:"20",y1:"6",y2:"6",key:"1owob3"}],["line",{x1:"4",x2:"20",y1:"18",y2:"18",key:"yk5zj1"}]]);/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const P=r("SettingsIcon",[["path",{d:"M12.22 2h-.44a2 2 0 0 0-2 2v.18a2 2 0 0 1-1 1.73l-.43.25a2 2 0 0 1-2 0l-.15-.08a2 2 0 0 0-2.73.73l-.22.38a2 2 0 0 0 .73 2.73l.15.1a2 2 0 0 1 1 1.72v.51a2 2 0 0 1-1 1.74l-.15.09a2 2 0 0 0-.73 2.73l.22.38a2 2 0 0 0 2.73.73l.15-.08a2 2 0 0 1 2 0l.43.25a2 2 0 0 1 1 1.73V20a2 2 0 0 0 2 2h.44a2 2 0 0 0 2-2v-.18a2 2 0 0 1 1-1.73l.43-.25a2 2 0 0 1 2 0l.15.08a2 2 0 0 0 2.73-.73l.22-.39a2 2 0 0 0-.73-2.73l-.15-.08a2 2 0 0 1-1-1.74v-.5a2 2 0 0 1 1-1.74l.15-.09a2 2 0 0 0 .73-2.73l-.22-.38a2 2 0 0 0-2.73-.73l-.15.08a2 2 0 0 1-2 0l-.43-.25a2 2 0 0 1-1-1.73V4a2 2 0 0 0-2-2z",key:"1qme2f"}],["circle",{cx:"12",cy:"12",r:"3",key:"1v7zrd"}]]),X={class:"admin-top"},Z=["aria-label","aria-expanded"],ee=["aria-label"],ae={class:"admin-main"},_="assets/logo.png",te="(min-width: 1024px)",ne=N({__name:"AdminLayout",setup(oe){const{t:o}=H(),v=j(),w=T(),L=z(),c=window.matchMedia(te),i=k(c.matches),a=k(c.matches),C=[{to:"/admin/dashboard",label:"titles.dashboard",icon:Y},{to:"/admin/files",label:"titles.files",icon:Q},{to:"/admin/local",label:"titles.local",icon:W},{to:"/admin/settings",label:"titles.settings",icon:P}];function g(m){i.value=m.matches,a.value=m.matches}function I(){i.value||(a.value=!1)}async function V(){localStorage.removeItem(K),await w.push("/login"),L.success(o("nav.loggedOut"))}return O(()=>c.addEventListener("change",g)),D(()=>c.removeEventListener("change",g)),(m,s)=>{const h=x("RouterLink"),M=x("RouterView");return d(),y("div",{class:f(["admin",{"menu-open":a.value,wide:i.value}])},[e("header",X,[e("button",{type:"button",class:"btn btn-icon menu-toggle","aria-label":t(o)("nav.toggleMenu"),"aria-expanded":a.value,"aria-controls":"admin-menu",onClick:s[0]||(s[0]=n=>a.value=!a.value)},[l(t(J),{size:20,"aria-hidden":"true"})],8,Z),l(h,{to:"/",class:"brand"},{default:p(()=>[e("img",{src:_,alt:"",width:"28",height:"28"}),e("span",null,u(t(o)("common.appName")),1)]),_:1})]),E(e("nav",{id:"admin-menu",class:"side-menu panel","aria-label":t(o)("nav.mainMenu"),onKeydown:s[1]||(s[1]=F(n=>!i.value&&(a.value=!1),["esc"]))},[l(h,{to:"/",class:"brand side-brand"},{default:p(()=>[e("img",{src:_,alt:"",width:"32",height:"32"}),e("span",null,u(t(o)("common.appName")),1)]),_:1}),e("ul",null,[(d(),y(S,null,B(C,n=>e("li",{key:n.to},[l(h,{to:n.to,class:f(["menu-item",{active:t(v).path===n.to}]),"aria-current":t(v).path===n.to?"page":void 0,onClick:I},{default:p(()=>[(d(),U($(n.icon),{size:18,"aria-hidden":"true"})),b(" "+u(t(o)(n.label)),1)]),_:2},1032,["to","class","aria-current"])])),64))]),e("button",{type:"button",class:"menu-item logout",onClick:V},[l(t(G),{size:18,"aria-hidden":"true"}),b(" "+u(t(o)("nav.logout")),1)])],40,ee),[[R,a.value]]),a.value&&!i.value?(d(),y("div",{key:0,class:"scrim","aria-hidden":"true",onClick:s[2]||(s[2]=n=>a.value=!1)})):A("",!0),e("main",ae,[l(M)])],2)}}}),ie=q(ne,[["__scopeId","data-v-a83bfda3"]]);export{ie as default};
