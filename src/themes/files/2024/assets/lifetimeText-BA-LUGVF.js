import{c as s,ah as t,a9 as a}from"./index-La1UMs1b.js";import{s as o,c as p}from"./expiry-BpahWg4R.js";/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const r=s("LinkIcon",[["path",{d:"M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71",key:"1cjeqo"}],["path",{d:"M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71",key:"19qd67"}]]);function m(e){return e.pickups!==null&&e.pickups>0?t("send.expireAfterCount",{count:e.pickups}):e.expiresAt?t("send.expireAt",{date:a(new Date(e.expiresAt))}):t("common.never")}function l(e,n=Date.now()){return!!e.expiresAt&&new Date(e.expiresAt).getTime()<=n}function f(e){const{value:n,unit:i}=o(p(e));return i==="second"?t("common.seconds",{n}):`${n} ${t(`send.styles.${i}`)}`}export{r as L,m as a,l as h,f as l};
