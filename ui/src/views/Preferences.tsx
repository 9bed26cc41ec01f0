// Desktop preferences: approval profile, command sandbox, Code Mode, appearance and interface
// language; the media models, computer use and browser control (one switch and its back end);
// the MCP servers every turn mounts; below them the version, updates and diagnostics.
import { T } from "../texts";
import { useApp } from "./context";
import { AboutView } from "./About";
import { BrowserBridgeSection } from "./BrowserBridge";
import { ComputerUseSection } from "./ComputerUse";
import { McpServersSection } from "./McpServers";
import { MediaModelsSection } from "./MediaModels";
import { SearchEnginesSection } from "./SearchEngines";
import { ProfileChoice } from "./ProfileChoice";
import { DefaultModelField } from "./DefaultModel";

/**
 * The preferences in sections of their own: one column in a narrow window, side by side where
 * the window is wide; the page scrolls as a whole, its scroll bar at the window's edge.
 */
export function PreferencesView() {
  const app = useApp();
  const s = app.settings.value;
  return (
    <div class="settings preferences">
      <h2>{T.preferences}</h2>
      <div class="settings-sections">
        <section class="settings-group" aria-labelledby="prefs-general">
          <h3 id="prefs-general">{T.prefGeneral}</h3>
          <form class="form" onSubmit={(e) => e.preventDefault()}>
            <ProfileChoice name="profile" />
            <DefaultModelField />
            <label class="check">
              <input type="checkbox" checked={s.sandboxCommands !== false} onChange={(e) => void app.saveSettings({ sandboxCommands: (e.target as HTMLInputElement).checked })} />
              <span>{T.sandbox}</span>
            </label>
            <label class="check">
              <input type="checkbox" checked={s.codeMode === true} onChange={(e) => void app.saveSettings({ codeMode: (e.target as HTMLInputElement).checked })} />
              <span>{T.codeMode}</span>
            </label>
          </form>
        </section>
        <section class="settings-group" aria-labelledby="prefs-look">
          <h3 id="prefs-look">{T.prefLook}</h3>
          <form class="form" onSubmit={(e) => e.preventDefault()}>
            <label class="field">
              <span>{T.theme}</span>
              <select value={s.theme === "light" || s.theme === "dark" ? s.theme : "system"} onChange={(e) => void app.saveSettings({ theme: (e.target as HTMLSelectElement).value })}>
                <option value="system">{T.themeSystem}</option>
                <option value="light">{T.themeLight}</option>
                <option value="dark">{T.themeDark}</option>
              </select>
            </label>
            <label class="field">
              <span>{T.fontSize}</span>
              <select value={String(typeof s.fontSize === "number" && s.fontSize > 0 ? s.fontSize : 16)} onChange={(e) => void app.saveSettings({ fontSize: Number((e.target as HTMLSelectElement).value) })}>
                {[13, 14, 15, 16, 17, 18, 20, 22, 24].map((n) => (
                  <option key={n} value={String(n)}>
                    {n}
                  </option>
                ))}
              </select>
            </label>
            <label class="field">
              <span>{T.language}</span>
              <select value={s.language === "zh-CN" ? "zh-CN" : "en"} onChange={(e) => void app.saveSettings({ language: (e.target as HTMLSelectElement).value })}>
                <option value="zh-CN">{T.languageChinese}</option>
                <option value="en">{T.languageEnglish}</option>
              </select>
              <span class="muted small">{T.languageHint}</span>
            </label>
          </form>
        </section>
        <MediaModelsSection />
        <ComputerUseSection />
        <BrowserBridgeSection />
        <SearchEnginesSection />
        <McpServersSection />
        <AboutView />
      </div>
    </div>
  );
}
