// The composer's drafts across restarts: the text and the uploaded files' claims come back;
// pictures held as data do not; the stored drafts stay within their bounds whatever is typed.
import { Drafts } from "../src/state/drafts";

const CLAIM = { id: "0123abcd-0000-4000-8000-0123456789ab", claimToken: "tok" };

describe("drafts", () => {
  it("come back after a restart with their text and uploaded files, not their pictures", () => {
    const d = new Drafts();
    d.keep("s_1", {
      text: "写到一半",
      files: [{ name: "报告.pdf", dataUrl: "", image: false, claim: CLAIM }, { name: "p.png", dataUrl: "data:image/png;base64,AAAA", image: true }],
    });
    d.keep(null, { text: "还没有会话", files: [] });
    d.save();
    const again = new Drafts();
    expect(again.get("s_1")).toEqual({ text: "写到一半", files: [{ name: "报告.pdf", dataUrl: "", image: false, claim: CLAIM }] });
    expect(again.get(null).text).toBe("还没有会话");
    again.keep("s_1", { text: "", files: [] });
    again.save();
    expect(new Drafts().get("s_1")).toEqual({ text: "", files: [] });
  });

  it("are bounded in number, length and total size, and an unreadable store starts empty", () => {
    const d = new Drafts();
    for (let i = 0; i < 60; i++) d.keep(`s_${i}`, { text: `草稿 ${i}`, files: [] });
    d.keep("s_huge", { text: "x".repeat(300_000), files: [] });
    d.save();
    const stored = localStorage.getItem("tovira.drafts")!;
    expect(stored.length).toBeLessThanOrEqual(400_000);
    const again = new Drafts();
    expect(again.get("s_huge").text.length).toBe(100_000);
    expect(again.get("s_0").text).toBe("");
    expect(again.get("s_59").text).toBe("草稿 59");
    localStorage.setItem("tovira.drafts", "{not json");
    expect(new Drafts().get("s_59").text).toBe("");
    localStorage.setItem("tovira.drafts", JSON.stringify([["s_1", { text: 5, files: [{ name: "x", claim: { id: 1 } }] }]]));
    expect(new Drafts().get("s_1")).toEqual({ text: "", files: [] });
  });
});
