// The subtitle languages offered for clips, and the subtitle styles with their French names and usages.

export const SUBTITLE_LANGUAGES = Object.freeze(
  (
    'fr en es de it pt nl pl sv da nb fi cs ro hu tr id ms vi ru uk el ar he hi zh ja ko th ca hr la mi cy sk lv az sl ' +
    'et br eu is bs sq sw gl sn yo so af oc uz fo ht tk nn mt lb tl mg ln ha jv su haw bg mk mn kk be tg tt ba sr ur ' +
    'fa sd ps yi mr ne sa bn as ta ml te kn pa gu si km lo my bo am hy ka yue'
  ).split(' '),
);

const style = (id, name, family, usage, keywords) => Object.freeze({ id, name, usage, family, keywords: Object.freeze(keywords) });

export const SUBTITLE_STYLES = Object.freeze({
  defaultStyleId: 'sub-clean-line',
  styles: Object.freeze([
    style('sub-kinetic', 'Cinétique', 'kinetic',
      'mots empilés qui entrent un à un, mot fort en grand avec halo, sans grasse et serif italique en alternance',
      ['cinétique', 'dynamique', 'mots empilés', 'halo', 'kinetic']),
    style('sub-clean-line', 'Ligne propre', 'static-line', 'référence : phrase lisible, mot prononcé en couleur',
      ['propre', 'simple', 'sobre', 'lisible', 'classique', 'clean']),
    style('sub-karaoke-highlight', 'Karaoké surligné', 'karaoke', 'mot surligné sur bande accent, façon karaoké',
      ['karaoké', 'surligné', 'karaoke', 'highlight']),
    style('sub-word-pop', 'Mot qui surgit', 'word-pop', 'mot prononcé : apparition en 100 ms puis figé',
      ['mot à mot', 'pop', 'surgit', 'un mot']),
    style('sub-group-pop', 'Groupe de mots', 'group-pop', '2-3 mots arrivent ensemble (rythme rapide)',
      ['groupe', 'rapide', 'rythme', 'pop']),
    style('sub-blur-reveal', 'Révélation floue', 'blur', 'le groupe apparaît du flou au net',
      ['flou', 'révélation', 'blur', 'fondu']),
    style('sub-highlight-band', 'Bande derrière le mot', 'band', 'bande accent derrière le mot prononcé, texte blanc',
      ['bande', 'surlignage', 'fond', 'band']),
    style('sub-caps-impact', 'Capitales impact', 'caps', '2 mots max en capitales, accroche',
      ['capitales', 'majuscules', 'impact', 'accroche', 'gros']),
    style('sub-neon-glow', 'Néon', 'neon', 'lueur néon statique, entrée en fondu', ['néon', 'lueur', 'neon', 'glow']),
    style('sub-typewriter', 'Machine à écrire', 'typewriter', 'les lettres apparaissent une à une (mono)',
      ['machine à écrire', 'lettre à lettre', 'typewriter', 'mono']),
    style('sub-terminal', 'Terminal', 'terminal', 'préfixe « > », texte tapé mono',
      ['terminal', 'code', 'tech', 'mono', 'console']),
    style('sub-outline-fill', 'Contour qui se remplit', 'outline-fill', 'le texte contour se remplit mot à mot',
      ['contour', 'remplissage', 'outline']),
    style('sub-two-line-accent', 'Deux lignes, mot accent', 'two-line',
      'deux lignes fixes : 1re blanche, 2e avec mot accentué', ['deux lignes', 'accent', 'two line']),
    style('sub-italic-quote', 'Citation italique', 'italic', 'serif italique, mots-clés en couleur',
      ['citation', 'italique', 'serif', 'élégant', 'quote']),
  ]),
});

// Credit prices of AI illustrations, and credits per US dollar.
export const AI_BROLL_CREDITS = Object.freeze({ images: 8, videoShot: 40 });
export const CREDITS_PER_USD = 36.5;
