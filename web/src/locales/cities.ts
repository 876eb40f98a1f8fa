import { currentLocale } from '../app/i18n'

// City names of the time zones in Simplified and Traditional Chinese. Both tables hold the same
// zones in the same order, aliases included (Asia/Calcutta beside Asia/Kolkata).
const ZONES: readonly (readonly [zone: string, zhCN: string, zhTW: string])[] = [
  ['Asia/Shanghai', '上海', '上海'],
  ['Asia/Chongqing', '重庆', '重慶'],
  ['Asia/Urumqi', '乌鲁木齐', '烏魯木齊'],
  ['Asia/Hong_Kong', '香港', '香港'],
  ['Asia/Macau', '澳门', '澳門'],
  ['Asia/Taipei', '台北', '臺北'],
  ['Asia/Singapore', '新加坡', '新加坡'],
  ['Asia/Kuala_Lumpur', '吉隆坡', '吉隆坡'],
  ['Asia/Tokyo', '东京', '東京'],
  ['Asia/Seoul', '首尔', '首爾'],
  ['Asia/Bangkok', '曼谷', '曼谷'],
  ['Asia/Ho_Chi_Minh', '胡志明市', '胡志明市'],
  ['Asia/Jakarta', '雅加达', '雅加達'],
  ['Asia/Manila', '马尼拉', '馬尼拉'],
  ['Asia/Kolkata', '加尔各答', '加爾各答'],
  ['Asia/Calcutta', '加尔各答', '加爾各答'],
  ['Asia/Kathmandu', '加德满都', '加德滿都'],
  ['Asia/Dubai', '迪拜', '杜拜'],
  ['Asia/Riyadh', '利雅得', '利雅德'],
  ['Asia/Tehran', '德黑兰', '德黑蘭'],
  ['Asia/Jerusalem', '耶路撒冷', '耶路撒冷'],
  ['Asia/Karachi', '卡拉奇', '喀拉蚩'],
  ['Asia/Almaty', '阿拉木图', '阿拉木圖'],
  ['Europe/London', '伦敦', '倫敦'],
  ['Europe/Dublin', '都柏林', '都柏林'],
  ['Europe/Lisbon', '里斯本', '里斯本'],
  ['Europe/Paris', '巴黎', '巴黎'],
  ['Europe/Berlin', '柏林', '柏林'],
  ['Europe/Madrid', '马德里', '馬德里'],
  ['Europe/Rome', '罗马', '羅馬'],
  ['Europe/Amsterdam', '阿姆斯特丹', '阿姆斯特丹'],
  ['Europe/Brussels', '布鲁塞尔', '布魯塞爾'],
  ['Europe/Zurich', '苏黎世', '蘇黎世'],
  ['Europe/Vienna', '维也纳', '維也納'],
  ['Europe/Stockholm', '斯德哥尔摩', '斯德哥爾摩'],
  ['Europe/Oslo', '奥斯陆', '奧斯陸'],
  ['Europe/Copenhagen', '哥本哈根', '哥本哈根'],
  ['Europe/Helsinki', '赫尔辛基', '赫爾辛基'],
  ['Europe/Warsaw', '华沙', '華沙'],
  ['Europe/Prague', '布拉格', '布拉格'],
  ['Europe/Athens', '雅典', '雅典'],
  ['Europe/Istanbul', '伊斯坦布尔', '伊斯坦堡'],
  ['Europe/Moscow', '莫斯科', '莫斯科'],
  ['Europe/Kiev', '基辅', '基輔'],
  ['Europe/Kyiv', '基辅', '基輔'],
  ['Africa/Cairo', '开罗', '開羅'],
  ['Africa/Lagos', '拉各斯', '拉哥斯'],
  ['Africa/Nairobi', '内罗毕', '奈洛比'],
  ['Africa/Johannesburg', '约翰内斯堡', '約翰尼斯堡'],
  ['America/New_York', '纽约', '紐約'],
  ['America/Toronto', '多伦多', '多倫多'],
  ['America/Chicago', '芝加哥', '芝加哥'],
  ['America/Denver', '丹佛', '丹佛'],
  ['America/Phoenix', '凤凰城', '鳳凰城'],
  ['America/Los_Angeles', '洛杉矶', '洛杉磯'],
  ['America/Vancouver', '温哥华', '溫哥華'],
  ['America/Anchorage', '安克雷奇', '安克拉治'],
  ['America/Mexico_City', '墨西哥城', '墨西哥城'],
  ['America/Bogota', '波哥大', '波哥大'],
  ['America/Lima', '利马', '利馬'],
  ['America/Santiago', '圣地亚哥', '聖地牙哥'],
  ['America/Sao_Paulo', '圣保罗', '聖保羅'],
  ['America/Argentina/Buenos_Aires', '布宜诺斯艾利斯', '布宜諾斯艾利斯'],
  ['America/Buenos_Aires', '布宜诺斯艾利斯', '布宜諾斯艾利斯'],
  ['America/Panama', '巴拿马', '巴拿馬'],
  ['Pacific/Honolulu', '檀香山', '檀香山'],
  ['Pacific/Auckland', '奥克兰', '奧克蘭'],
  ['Australia/Sydney', '悉尼', '雪梨'],
  ['Australia/Melbourne', '墨尔本', '墨爾本'],
  ['Australia/Brisbane', '布里斯班', '布里斯本'],
  ['Australia/Perth', '珀斯', '伯斯'],
  ['Australia/Adelaide', '阿德莱德', '阿德雷德'],
  ['UTC', 'UTC', 'UTC'],
]

export const ZH_CN_CITY_NAMES: Readonly<Record<string, string>> = Object.fromEntries(ZONES.map(([z, cn]) => [z, cn]))
export const ZH_TW_CITY_NAMES: Readonly<Record<string, string>> = Object.fromEntries(ZONES.map(([z, , tw]) => [z, tw]))

/** The zone id's part after its last "/", with underscores as spaces ("Asia/Ho_Chi_Minh" → "Ho Chi Minh"). */
export function zoneCity(zone: string): string {
  return zone.slice(zone.lastIndexOf('/') + 1).replace(/_/g, ' ')
}

function own(table: Readonly<Record<string, string>>, zone: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, zone) ? table[zone] : undefined
}

/** The city shown for a time zone in the given locale (by default the current one). */
export function cityName(zone: string, locale: string = currentLocale()): string {
  if (locale === 'zh-TW') {
    const name = own(ZH_TW_CITY_NAMES, zone)
    if (name !== undefined) return name
  }
  if (locale.startsWith('zh')) {
    const name = own(ZH_CN_CITY_NAMES, zone)
    if (name !== undefined) return name
  }
  return zoneCity(zone)
}
