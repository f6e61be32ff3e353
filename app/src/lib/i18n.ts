import i18n from 'i18next';
import { initReactI18next } from 'react-i18next';

export type Lang = 'en' | 'zh';

export async function initI18n(lang: string, en: object, zh: object) {
  await i18n.use(initReactI18next).init({
    resources: { en: { translation: en }, zh: { translation: zh } },
    lng: lang,
    fallbackLng: 'en',
    interpolation: { escapeValue: false }, // React escapes what it shows
    returnNull: false,
  });
  return i18n;
}

export const langFromLocale = (locale: string | null | undefined): Lang =>
  locale && /^zh/i.test(locale) ? 'zh' : 'en';

export { i18n };
