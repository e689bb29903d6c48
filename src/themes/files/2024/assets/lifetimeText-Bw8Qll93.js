import{c as n,ag as t,a8 as i}from"./index-D0-g_MmM.js";/**
 * @license lucide-vue-next v0.468.0 - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 */const s=n("LinkIcon",[["path",{d:"M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71",key:"1cjeqo"}],["path",{d:"M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71",key:"19qd67"}]]);function u(e){return e.pickups!==null&&e.pickups>0?t("send.expireAfterCount",{count:e.pickups}):e.expiresAt?t("send.expireAt",{date:i(new Date(e.expiresAt))}):t("common.never")}function r(e,a=Date.now()){return!!e.expiresAt&&new Date(e.expiresAt).getTime()<=a}export{s as L,r as h,u as l};
