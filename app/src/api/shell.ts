// Addresses opened in the user's default browser.
import { WEBSITE_BASE } from '../lib/config';
import { websiteBase } from './platform';
import { openUrl } from './plugins';

export { openUrl };

// The web site of the configured platform; the product web site when that cannot be opened.
export async function openWebsite(path: string) {
  try {
    await openUrl((await websiteBase()) + path);
  } catch {
    openUrl(WEBSITE_BASE + path).catch(() => {});
  }
}
