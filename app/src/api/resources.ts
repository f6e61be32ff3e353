// What the start-up reads from the program: the settings store, translation files, the locale.
import { getLocale, loadStore, readTextFile, resolveResource, type Store } from './plugins';

export type { Store };
export const openSettingsStore = () => loadStore();

// The parsed JSON of a file of the resource folder, such as "locales/en.json".
export const readResourceJson = async (path: string): Promise<unknown> =>
  JSON.parse(await readTextFile(await resolveResource(path)));

export const systemLocale = () => getLocale();
